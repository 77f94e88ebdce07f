import assert from 'node:assert/strict';
import { test } from 'node:test';
import { deployDefines } from '../build.mjs';
import { composeText, deployTargets, piCommands, pickTarget, randomPassword, withDauerLink } from '../src/plants/deploy.js';
import { netsOf } from '../src/plants/remote.js';

test('continuous-recording targets come from the build and are hidden when empty', () => {
  assert.deepEqual(deployDefines({}), { BV_DEPLOY_IMAGE: '""', BV_DEPLOY_PI_SCRIPT: '""', BV_DEPLOY_HA_REPO: '""' });
  assert.equal(deployDefines({ BV_DEPLOY_IMAGE: ' x/y:1 ' }).BV_DEPLOY_IMAGE, '"x/y:1"');
  const cases = [[{ image: '', piScript: '', haRepo: '' }, []], [{ image: 'img', piScript: ' ', haRepo: 'repo' }, ['nas', 'ha']],
    [{ image: '', piScript: 'https://x/i.sh', haRepo: '' }, ['pi']]];
  for (const [d, want] of cases) assert.deepEqual(deployTargets(d), want);
  const d = { image: '', piScript: 'u', haRepo: 'r' };
  assert.deepEqual([pickTarget('ha', d), pickTarget('nas', d), pickTarget(null, d), pickTarget('nas', { image: '' })], ['ha', 'pi', 'pi', null]);
});

test('the compose text carries a password, never an empty one', () => {
  const bytes = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 97 + 13) % 256);
  const pw = randomPassword(bytes);
  assert.match(pw, /^[a-zA-Z2-9]{16}$/);
  assert.notEqual(randomPassword((n) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) % 256)), pw);
  const text = composeText('example.org/bv:1', pw);
  assert.match(text, new RegExp(`^      - BV_PASSWORD=${pw}$`, 'm'));
  assert.doesNotMatch(text, /BV_PASSWORD=\s*$/m);
  for (const line of ['    image: example.org/bv:1', '    network_mode: host', '      - ./data:/data', '      - BV_ALLOW_SEND=0']) {
    assert.ok(text.split('\n').includes(line), line);
  }
  assert.throws(() => composeText('img', ''));
});

test('the Pi steps download first and run second, never piped', () => {
  const [get, run] = piCommands("https://example.org/install.sh'; rm -rf ~");
  assert.equal(get, "curl -fsSL -o busvane-install.sh 'https://example.org/install.sh; rm -rf ~'");
  assert.equal(run, 'sh busvane-install.sh');
  assert.doesNotMatch(get + run, /\|/);
});

test('connecting from the assistant adds a link once; customer networks from a typed host', () => {
  assert.deepEqual(withDauerLink([], ' 10.0.0.5:8780 ', 'D'), [{ name: 'D', url: '10.0.0.5:8780' }]);
  assert.equal(withDauerLink([{ name: 'x', url: '10.0.0.5:8780' }], '10.0.0.5:8780', 'D'), null);
  assert.equal(withDauerLink([], ' ', 'D'), null);
  assert.deepEqual([netsOf('192.168.10.40'), netsOf('192.168.10.'), netsOf(''), netsOf('knx.lan')], ['192.168.10', '192.168.10', '', '']);
});
