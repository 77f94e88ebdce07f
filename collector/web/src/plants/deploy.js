// Continuous recording on another device: the targets the build offers and the texts they need.
// Pure. The three addresses are build settings (empty unless the build names them); a target
// whose setting is empty is not offered.
/* global BV_DEPLOY_IMAGE, BV_DEPLOY_PI_SCRIPT, BV_DEPLOY_HA_REPO */
export const DEPLOY = {
  image: typeof BV_DEPLOY_IMAGE === 'string' ? BV_DEPLOY_IMAGE : '',
  piScript: typeof BV_DEPLOY_PI_SCRIPT === 'string' ? BV_DEPLOY_PI_SCRIPT : '',
  haRepo: typeof BV_DEPLOY_HA_REPO === 'string' ? BV_DEPLOY_HA_REPO : '',
};

const SETTING = { nas: 'image', pi: 'piScript', ha: 'haRepo' };

// The targets with a setting, in their order.
export const deployTargets = (d = DEPLOY) => ['nas', 'pi', 'ha'].filter((k) => String(d[SETTING[k]] ?? '').trim());

// The chosen target when offered, else the first offered one (null when none is).
export function pickTarget(chosen, d = DEPLOY) {
  const list = deployTargets(d);
  return list.includes(chosen) ? chosen : list[0] ?? null;
}

// An access password for the compose text: 16 characters from letters and digits without ones
// easily mixed up. random(n) gives n random bytes.
const ALPHABET = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789';
export function randomPassword(random) {
  const out = [];
  while (out.length < 16) {
    for (const b of random(32)) {
      if (b < 256 - (256 % ALPHABET.length) && out.length < 16) out.push(ALPHABET[b % ALPHABET.length]);
    }
  }
  return out.join('');
}

// The docker-compose text; the password is never left empty.
export function composeText(image, password) {
  if (!password) throw new Error('compose text needs a password');
  return ['services:', '  busvane:', `    image: ${image}`, '    container_name: busvane', '    restart: unless-stopped',
    '    network_mode: host', '    volumes:', '      - ./data:/data', '    environment:', '      - TZ=Europe/Vienna',
    '      - BV_ALLOW_SEND=0', `      - BV_PASSWORD=${password}`, ''].join('\n');
}

// The Raspberry Pi's two commands: download the install script, then run it (never piped into a shell).
export function piCommands(scriptUrl) {
  const file = 'busvane-install.sh';
  return [`curl -fsSL -o ${file} '${String(scriptUrl).replace(/'/g, '')}'`, `sh ${file}`];
}

// The address typed for "Von hier aus verbinden" as a collector link, unless one has it already.
export function withDauerLink(list, address, label) {
  const a = String(address ?? '').trim();
  if (!a || (list ?? []).some((l) => l.url === a)) return null;
  return [...(list ?? []), { name: label, url: a }];
}
