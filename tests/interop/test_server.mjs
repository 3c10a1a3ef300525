// Starts one of the C++ test servers for a node:test file: the binary named
// by an environment variable prints "PORT <n>" once it listens on 127.0.0.1,
// and exits with 0 when its standard input closes.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';

// Registers the before/after hooks and returns a handle whose `address`
// ("127.0.0.1:<port>") is set once the server listens.
export function useTestServer(variable, label) {
  const handle = { address: undefined };
  let server;
  before(async () => {
    const binary = process.env[variable];
    assert.ok(binary, `${variable} must name the ${label} binary`);
    server = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: server.stdout });
    const port = await new Promise((resolve, reject) => {
      server.once('exit', (code) => reject(new Error(`${label} exited with ${code}`)));
      lines.on('line', (line) => {
        const match = /^PORT (\d+)$/.exec(line);
        if (match) resolve(Number(match[1]));
      });
    });
    handle.address = `127.0.0.1:${port}`;
  });
  after(async () => {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.stdin.end();
    assert.equal(await exited, 0);
  });
  return handle;
}
