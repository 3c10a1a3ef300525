// Interoperability of the gRPC server with independent clients: Node's
// @grpc/grpc-js and a raw HTTP/2 client that checks the bytes on the wire.
// The server is interop_server (path in QV_INTEROP_SERVER), on a port the
// operating system picks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

import { useTestServer } from './test_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = process.env.QV_SOURCE_DIR ?? path.resolve(here, '..', '..');

const server = useTestServer('QV_INTEROP_SERVER', 'interop server');

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');

function frame(message, flag = 0) {
  const head = Buffer.alloc(5);
  head.writeUInt8(flag, 0);
  head.writeUInt32BE(message.length, 1);
  return Buffer.concat([head, message]);
}

// One call over plain HTTP/2: the response head, the trailers (the head again
// for a trailers-only answer) and the body bytes exactly as received.
function rawCall(methodPath, body, extraHeaders = {}) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`http://${server.address}`);
    session.on('error', reject);
    const request = session.request({
      ':method': 'POST',
      ':path': methodPath,
      'content-type': 'application/grpc',
      te: 'trailers',
      ...extraHeaders,
    });
    let head = {};
    let trailers = null;
    const chunks = [];
    request.on('response', (headers) => { head = headers; });
    request.on('trailers', (headers) => { trailers = headers; });
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('error', reject);
    request.on('end', () => {
      session.close();
      resolve({ head, trailers: trailers ?? head, body: Buffer.concat(chunks) });
    });
    request.end(body);
  });
}

function genericClient() {
  return new grpc.Client(server.address, grpc.credentials.createInsecure());
}

const identity = (bytes) => bytes;

function unaryBytes(client, methodPath, request, metadata = new grpc.Metadata()) {
  return new Promise((resolve) => {
    client.makeUnaryRequest(methodPath, identity, identity, request, metadata, (error, answer) => {
      resolve({ error, answer });
    });
  });
}

async function agentStateRuns(client) {
  const { error, answer } = await unaryBytes(client, '/quorvane.test.Interop/Runs', Buffer.alloc(0));
  assert.equal(error, null);
  // PingResponse { message = 1 }: 0a <len> text
  return answer.subarray(2).toString('utf8');
}

test('a path without route answers 12 with an empty body', async () => {
  for (const methodPath of ['/quorvane.v1.RaftService/AppendEntries', '/quorvane.v1.Quorvane/NoSuchMethod']) {
    const { head, trailers, body } = await rawCall(methodPath, frame(Buffer.alloc(0)));
    assert.equal(head[':status'], 200);
    assert.equal(head['content-type'], 'application/grpc');
    assert.equal(trailers['grpc-status'], '12');
    assert.ok(!trailers['grpc-message'], 'no status text');
    assert.equal(body.length, 0);
  }
  const { error } = await unaryBytes(genericClient(), '/quorvane.v1.RaftService/AppendEntries', Buffer.alloc(0));
  assert.equal(error.code, grpc.status.UNIMPLEMENTED);
});

test('Put answers the five-byte empty frame and status 0', async () => {
  const { head, trailers, body } = await rawCall('/quorvane.v1.Quorvane/Put', frame(hex('08 01 12 01 6b')));
  assert.equal(head[':status'], 200);
  assert.equal(head['content-type'], 'application/grpc');
  assert.deepEqual(body, hex('00 00 00 00 00'));
  assert.equal(trailers['grpc-status'], '0');
  assert.ok(!trailers['grpc-message']);
});

test('Get answers the frame of its response bytes', async () => {
  const { trailers, body } = await rawCall('/quorvane.v1.Quorvane/Get', frame(hex('12 01 6b')));
  assert.deepEqual(body, hex('00 00 00 00 08  08 01 12 02 61 62 18 01'));
  assert.equal(trailers['grpc-status'], '0');
});

test('a typed client built from the schema reads the answer', async () => {
  const definition = protoLoader.loadSync(path.join(here, 'interop.proto'), {
    includeDirs: [repoRoot],
    longs: String,
  });
  const loaded = grpc.loadPackageDefinition(definition);
  const client = new loaded.quorvane.v1.Quorvane(server.address, grpc.credentials.createInsecure());
  const answer = await new Promise((resolve, reject) => {
    client.Get({ key: Buffer.from('k') }, (error, response) => (error ? reject(error) : resolve(response)));
  });
  assert.equal(answer.found, true);
  assert.deepEqual(answer.value, Buffer.from('ab'));
  assert.equal(answer.seq, '1');
  client.close();
});

test('a request at the decoding limit passes, one byte more is OutOfRange', async () => {
  const client = genericClient();
  // PutRequest { value = 3 } of 2 + n bytes.
  const putOfSize = (size) => Buffer.concat([Buffer.from([0x1a, size - 2]), Buffer.alloc(size - 2, 0x70)]);
  const atLimit = await unaryBytes(client, '/quorvane.v1.Quorvane/Put', putOfSize(64));
  assert.equal(atLimit.error, null);
  assert.equal(atLimit.answer.length, 0);
  const above = await unaryBytes(client, '/quorvane.v1.Quorvane/Put', putOfSize(65));
  assert.equal(above.error.code, grpc.status.OUT_OF_RANGE);
  assert.equal(above.error.details, 'Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes');
  client.close();
});

test('an undecodable request is Internal with the decode text', async () => {
  const client = genericClient();
  const { error } = await unaryBytes(client, '/quorvane.v1.Quorvane/Put', hex('00'));
  assert.equal(error.code, grpc.status.INTERNAL);
  assert.equal(error.details, 'failed to decode Protobuf message: invalid tag value: 0');
  client.close();
});

test('the listener advertises the common settings in its SETTINGS frame', async () => {
  const session = http2.connect(`http://${server.address}`);
  const settings = await new Promise((resolve, reject) => {
    session.once('remoteSettings', resolve);
    session.once('error', reject);
  });
  // A ping round trip later the window is still the one advertised: the
  // server does not resize it on its own.
  await new Promise((resolve, reject) => session.ping((error) => (error ? reject(error) : resolve())));
  const later = session.remoteSettings;
  session.close();
  assert.equal(settings.initialWindowSize, 2097152);
  assert.equal(settings.maxConcurrentStreams, 256);
  assert.equal(later.initialWindowSize, 2097152);
});

test('a gzip-compressed request is refused with 12', async () => {
  const compressed = zlib.gzipSync(hex('08 01 12 01 6b'));
  const { trailers, body } = await rawCall('/quorvane.v1.Quorvane/Put', frame(compressed, 1), { 'grpc-encoding': 'gzip' });
  assert.equal(trailers['grpc-status'], '12');
  assert.equal(body.length, 0);
});

test('a missing bearer is refused with 16 and the handler does not run', async () => {
  const client = genericClient();
  const before = await agentStateRuns(client);
  const missing = await unaryBytes(client, '/quorvane.v1.AgentStateService/Get', Buffer.alloc(0));
  assert.equal(missing.error.code, grpc.status.UNAUTHENTICATED);
  assert.equal(missing.error.details, 'missing Authorization header');
  assert.equal(await agentStateRuns(client), before);

  const metadata = new grpc.Metadata();
  metadata.set('authorization', 'Bearer good');
  const admitted = await unaryBytes(client, '/quorvane.v1.AgentStateService/Get', Buffer.alloc(0), metadata);
  assert.equal(admitted.error, null);
  assert.notEqual(await agentStateRuns(client), before);
  client.close();
});

test('a stream failing after three items delivers three frames, then the error', async () => {
  // GetRequest { cf = 3, shard_id = 1 }
  const request = hex('08 03 18 01');
  const client = genericClient();
  const items = [];
  const error = await new Promise((resolve) => {
    const call = client.makeServerStreamRequest('/quorvane.test.Interop/Stream', identity, identity, request);
    call.on('data', (item) => items.push(item));
    call.on('error', resolve);
    call.on('end', () => resolve(null));
  });
  assert.deepEqual(items, [hex('18 01'), hex('18 02'), hex('18 03')]);
  assert.equal(error.code, grpc.status.FAILED_PRECONDITION);
  assert.equal(error.details, 'stream broke');
  client.close();

  const raw = await rawCall('/quorvane.test.Interop/Stream', frame(request));
  assert.deepEqual(raw.body, hex('00 00 00 00 02 18 01  00 00 00 00 02 18 02  00 00 00 00 02 18 03'));
  assert.equal(raw.trailers['grpc-status'], '9');
  assert.equal(raw.trailers['grpc-message'], 'stream broke');
});
