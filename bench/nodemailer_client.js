// The library a Node developer would use instead: nodemailer's pooled
// transport, one connection, every message handed to it at once (the pool
// sends them one after the other). Prints each acceptance time in seconds
// since just before the first message was handed over, one per line.
//
//   node nodemailer_client.js HOST PORT MESSAGES RECIPIENTS BODY_FILE
'use strict';
const fs = require('fs');
const nodemailer = require('nodemailer');

const [host, port, messages, recipients, bodyFile] = process.argv.slice(2);
const body = fs.readFileSync(bodyFile, 'latin1');
const transport = nodemailer.createTransport({
  pool: true,
  host,
  port: Number(port),
  secure: false,
  ignoreTLS: true,
  maxConnections: 1,
  maxMessages: Infinity,
  name: 'bench.test',
});
const t0 = process.hrtime.bigint();
const seconds = () => Number(process.hrtime.bigint() - t0) / 1e9;
const sends = [];
for (let m = 0; m < Number(messages); m++) {
  const to = [];
  for (let r = 0; r < Number(recipients); r++) to.push(`contact${m * Number(recipients) + r}@bench.test`);
  sends.push(
    transport
      .sendMail({ from: 'press@bench.test', to: to[0], envelope: { from: 'press@bench.test', to }, subject: 'Bench release', text: body })
      .then(() => seconds()));
}
Promise.all(sends).then(
  (times) => {
    times.sort((a, b) => a - b);
    process.stdout.write(times.map((t) => t.toFixed(6)).join('\n') + '\n');
    transport.close();
  },
  (err) => {
    process.stderr.write(`nodemailer: ${err.message}\n`);
    transport.close();
    process.exit(1);
  });
