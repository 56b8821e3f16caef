// The product's web site on loopback for one session: an HTTPS server with a certificate for the
// site's host, made by a certificate authority of the session's own, reached through an HTTP
// CONNECT proxy on loopback. The program trusts that authority alone (trusting-site), and its
// requests go through the proxy (https_proxy): nothing leaves the machine.

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { connect } from 'node:net';
import { join } from 'node:path';

const listen = (server) => new Promise((done) => server.listen(0, '127.0.0.1', () => done(server.address().port)));

function makeCertificates(dir, host) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Lumivara test authority', '-keyout', 'ca.key', '-out', 'ca.pem');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${host}`, '-keyout', 'site.key', '-out', 'site.csr');
  writeFileSync(join(dir, 'site.ext'), `subjectAltName=DNS:${host}\n`);
  openssl('x509', '-req', '-in', 'site.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2', '-extfile', 'site.ext', '-out', 'site.pem');
  return { ca: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'site.key')), cert: readFileSync(join(dir, 'site.pem')) };
}

// Serves `files` ({ path: JSON value }) at https://HOST/…; gives the proxy's address, the
// authority's file, what was asked for, and close().
export async function startSite(dir, { host, files }) {
  const { ca, key, cert } = makeCertificates(dir, host);
  const asked = [];
  const site = createHttpsServer({ key, cert }, (request, response) => {
    asked.push(request.url);
    const body = files[request.url];
    response.writeHead(body === undefined ? 404 : 200, { 'content-type': 'application/json' });
    response.end(body === undefined ? '{}' : JSON.stringify(body));
  });
  const sitePort = await listen(site);
  // Only the site's host is let through, and only to the site.
  const proxy = createHttpServer((_request, response) => response.writeHead(405).end());
  proxy.on('connect', (request, socket, head) => {
    if (request.url !== `${host}:443`) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const upstream = connect(sitePort, '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  const proxyPort = await listen(proxy);
  return {
    proxy: `http://127.0.0.1:${proxyPort}`,
    ca,
    asked,
    close: async () => {
      proxy.closeAllConnections?.();
      site.closeAllConnections?.();
      await Promise.all([new Promise((done) => proxy.close(done)), new Promise((done) => site.close(done))]);
    },
  };
}
