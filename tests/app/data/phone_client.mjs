// A phone client of the receiver, written apart from the program with Node's own crypto: it
// derives the keys from the pairing key, seals a file with AES-256-GCM bound to the time, the
// nonce, the name and the device, and posts it with the proof over its time and nonce that lets
// the receiver read its body. Prints the status and the body.
//
//   node phone_client.mjs sealed <port> <key> <file> <name> <device> [<time>] [<nonce-b64url>]
//   node phone_client.mjs hello <port> <key>          (by time-bound proof)

import { createCipheriv, createHmac, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';

const [mode, port, key, file, name = '', device = '', time, nonceText] = process.argv.slice(2);
const raw = Buffer.from(key, 'base64url');
const encKey = createHmac('sha256', raw).update('zv-seal-1').digest();
const authKey = createHmac('sha256', raw).update('zv-hello-1').digest();
const now = time ?? String(Date.now());

function send(method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: Number(port), method, path, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(`${res.statusCode} ${Buffer.concat(chunks)}`));
    });
    req.on('error', reject);
    if (body) req.end(body); else req.end();
  });
}

if (mode === 'hello') {
  const proof = createHmac('sha256', authKey).update(`zvhi1|${now}`).digest('base64url');
  console.log(await send('GET', '/zv/v1/hello', { 'X-ZV-Time': now, 'X-ZV-Proof': proof }));
} else {
  const nonce = nonceText ? Buffer.from(nonceText, 'base64url') : randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', encKey, nonce);
  cipher.setAAD(Buffer.from(`zv1|${BigInt(now)}|${name}|${device}`, 'utf8'));
  const body = Buffer.concat([cipher.update(readFileSync(file)), cipher.final(), cipher.getAuthTag()]);
  const nonceB64 = nonce.toString('base64url');
  const proof = createHmac('sha256', authKey).update(`zvhi1|${BigInt(now)}|${nonceB64}`)
    .digest('base64url');
  const headers = { 'X-ZV-Time': now, 'X-ZV-Nonce': nonceB64, 'X-ZV-Proof': proof,
    'Content-Length': body.length };
  if (name) headers['X-ZV-Name'] = name;
  if (device) headers['X-ZV-Device'] = device;
  console.log(await send('POST', '/zv/v1/sealed', headers, body));
}
