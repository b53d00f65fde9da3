// The tests' OpenID Connect provider: npm's oidc-provider with a
// configuration of its own, issuing real tokens (signed ID tokens, opaque
// access and refresh tokens kept in memory). Its HTTPS side is what the
// program talks to; its plain-HTTP side, on loopback too, is for Dovecot's
// token introspection and for the test's own controls:
//   POST /test/expire   every access token issued so far stops being valid
//   POST /test/revoke   every grant (and so every refresh token) is revoked
//   GET  /test/counts   {"refreshes": n}: refresh-token grants served
// Prints "HTTPS_PORT HTTP_PORT" once both listen; ends when stdin closes.
//   ZARVO_NODE_MODULES=.../node_modules node oidc_server.mjs CONFIG.json
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// The package lives in the build folder (npm ci there), not beside this script.
const modules = process.env.ZARVO_NODE_MODULES;
const { default: Provider } = await import(pathToFileURL(path.join(modules, 'oidc-provider', 'lib', 'index.js')).href);

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

// A memory store the test can reach into.
const stores = new Map();
class Store {
  constructor(name) { this.name = name; if (!stores.has(name)) stores.set(name, new Map()); this.items = stores.get(name); }
  async upsert(id, payload, expiresIn) { this.items.set(id, { payload, expires: Date.now() + expiresIn * 1000 }); }
  async find(id) { const e = this.items.get(id); if (!e || e.expires < Date.now()) return undefined; return e.payload; }
  async findByUserCode() { return undefined; }
  async findByUid(uid) { for (const e of this.items.values()) if (e.payload.uid === uid) return e.payload; return undefined; }
  async consume(id) { const e = this.items.get(id); if (e) e.payload.consumed = Math.floor(Date.now() / 1000); }
  async destroy(id) { this.items.delete(id); }
  async revokeByGrantId(grantId) { for (const [id, e] of this.items) if (e.payload.grantId === grantId) this.items.delete(id); }
}

let refreshes = 0;
// The issuer names its port, which is known once the server listens.
let handler = (req, res) => { res.statusCode = 503; res.end(); };
const secure = https.createServer({ cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key) },
                                  (req, res) => handler(req, res));
await new Promise((resolve) => secure.listen(0, '127.0.0.1', resolve));
const issuer = `https://localhost:${secure.address().port}`;
const provider = new Provider(issuer, {
  adapter: Store,
  clients: config.clients,
  // The mailbox signs in with its address; any password does (the test's users).
  async findAccount(ctx, id) {
    return { accountId: id, async claims() { return { sub: id, email: id }; } };
  },
  claims: { openid: ['sub'], email: ['email'] },
  scopes: ['openid', 'offline_access', 'email', 'smtp'],
  features: {
    devInteractions: { enabled: true },
    introspection: { enabled: true },
    revocation: { enabled: true },
  },
  pkce: { required: () => true, methods: ['S256'] },
  ttl: { AccessToken: config.accessTokenTtl || 3600, RefreshToken: 86400, Grant: 86400, Session: 86400,
         Interaction: 3600, AuthorizationCode: 600, IdToken: 3600 },
  // Dovecot compares the user of the login with this field of the answer.
  async extraTokenClaims(ctx, token) { return { username: token.accountId }; },
  cookies: { keys: ['zarvo-test-cookie-key'] },
});
provider.on('grant.success', (ctx) => {
  if (ctx.oidc.params.grant_type === 'refresh_token') refreshes += 1;
});
provider.on('server_error', (ctx, err) => process.stderr.write(`server_error: ${err.stack}\n`));

const callback = provider.callback();
function controls(req, res) {
  if (req.url === '/test/expire' && req.method === 'POST') {
    stores.get('AccessToken')?.clear();
    res.end('{}');
    return true;
  }
  if (req.url === '/test/revoke' && req.method === 'POST') {
    for (const name of ['Grant', 'RefreshToken', 'AccessToken']) stores.get(name)?.clear();
    res.end('{}');
    return true;
  }
  if (req.url === '/test/counts') {
    res.end(JSON.stringify({ refreshes }));
    return true;
  }
  return false;
}

handler = callback;
const plain = http.createServer((req, res) => { if (!controls(req, res)) callback(req, res); });
plain.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${secure.address().port} ${plain.address().port}\n`);
});
process.stdin.on('end', () => { secure.close(); plain.close(); process.exit(0); });
process.stdin.resume();
