// The browser step of a sign-in, as a user would do it: opens the address,
// logs in on the provider's page, consents, and follows the redirect to the
// program's loopback port, printing that last answer's status and page.
//   node browser.mjs URL LOGIN [state=VALUE] [port=N]
// state= and port= change the redirect before it is followed (a forged
// answer, or one meant for another program's port).
const [url, login, ...changes] = process.argv.slice(2);
const jar = new Map();
function remember(res) {
  for (const c of res.headers.getSetCookie?.() ?? []) {
    const [pair] = c.split(';');
    const eq = pair.indexOf('=');
    jar.set(pair.slice(0, eq), pair.slice(eq + 1));
  }
}
function cookies() { return [...jar].map(([k, v]) => `${k}=${v}`).join('; '); }
async function go(target, init = {}) {
  const res = await fetch(target, { ...init, redirect: 'manual', headers: { ...(init.headers || {}), cookie: cookies() } });
  remember(res);
  return res;
}
const form = (fields) => ({ method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' },
                            body: new URLSearchParams(fields).toString() });

let next = url;
let init = {};
for (let step = 0; step < 20; step += 1) {
  const target = new URL(next, url);
  if (target.hostname === '127.0.0.1' && target.protocol === 'http:') {
    for (const change of changes) {
      const [key, value] = change.split('=');
      if (key === 'port') target.port = value;
      else target.searchParams.set(key, value);
    }
    try {
      const res = await fetch(target, { redirect: 'manual' });
      process.stdout.write(`${res.status}\n${await res.text()}\n`);
    } catch (e) {
      process.stdout.write(`unreachable ${e.cause?.code ?? e.message}\n`);
    }
    process.exit(0);
  }
  const res = await go(target.href, init);
  init = {};
  if (res.status >= 300 && res.status < 400) {
    next = new URL(res.headers.get('location'), target).href;
    continue;
  }
  const page = await res.text();
  const action = page.match(/action="([^"]+)"/)?.[1];
  if (res.status !== 200 || !action) {
    process.stderr.write(`unexpected page ${res.status} at ${target.href}\n${page}\n`);
    process.exit(1);
  }
  next = new URL(action, target).href;
  init = page.includes('name="login"') ? form({ prompt: 'login', login, password: 'any' }) : form({ prompt: 'consent' });
}
process.stderr.write('too many steps\n');
process.exit(1);
