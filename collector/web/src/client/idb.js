// The saved plant in IndexedDB ("busvane", store "kv"). Every failure is swallowed.
function open() {
  return new Promise((resolve, reject) => {
    const rq = indexedDB.open('busvane', 1);
    rq.onupgradeneeded = () => rq.result.createObjectStore('kv');
    rq.onsuccess = () => resolve(rq.result);
    rq.onerror = () => reject(rq.error);
  });
}

async function run(mode, fn) {
  const db = await open();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction('kv', mode);
      const rq = fn(tx.objectStore('kv'));
      tx.oncomplete = () => resolve(rq.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export async function idbGet(key) {
  try {
    return (await run('readonly', (s) => s.get(key))) ?? null;
  } catch {
    return null;
  }
}

export async function idbSet(key, value) {
  try {
    await run('readwrite', (s) => s.put(value, key));
  } catch {
    /* private mode or quota: the plant is simply not kept in the browser */
  }
}
