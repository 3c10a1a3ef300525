// The whole message schema through an independent toolchain: @grpc/proto-loader
// loads proto/quorvane.proto with the repository root as include directory,
// and a @grpc/grpc-js client calls one method of each of the five services on
// services_server (path in QV_SERVICES_SERVER), on a port the operating system
// picks. Every request and answer is also checked byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

import { useTestServer } from './test_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = process.env.QV_SOURCE_DIR ?? path.resolve(here, '..', '..');

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');
const identity = (bytes) => bytes;

const definition = protoLoader.loadSync('proto/quorvane.proto', {
  includeDirs: [repoRoot],
  keepCase: true,
  longs: String,
});
const loaded = grpc.loadPackageDefinition(definition);

const server = useTestServer('QV_SERVICES_SERVER', 'services server');

test('the schema declares the five services with their method counts and streaming kinds', () => {
  const services = [
    { name: 'Quorvane', methods: 135, serverStreams: ['AgentSubscribeWrites', 'SubscribeCommitted'], clientStreams: [] },
    { name: 'AgentStateService', methods: 45, serverStreams: ['WatchPrefix'], clientStreams: [] },
    { name: 'MetadataService', methods: 9, serverStreams: ['SubscribeShardEvents'], clientStreams: [] },
    { name: 'RaftService', methods: 6, serverStreams: [], clientStreams: ['InstallSnapshotStream'] },
    { name: 'MetadataRaftService', methods: 3, serverStreams: [], clientStreams: [] },
  ];
  const declared = Object.keys(definition).filter((name) => definition[name].format === undefined);
  assert.deepEqual(declared.sort(), services.map((s) => `quorvane.v1.${s.name}`).sort());
  for (const service of services) {
    const methods = definition[`quorvane.v1.${service.name}`];
    const names = Object.keys(methods);
    assert.equal(names.length, service.methods, service.name);
    for (const name of names) {
      assert.equal(methods[name].path, `/quorvane.v1.${service.name}/${name}`);
    }
    const kind = (request, response) => names.filter((n) => methods[n].requestStream === request && methods[n].responseStream === response);
    assert.deepEqual(kind(false, true), service.serverStreams, `${service.name} server streams`);
    assert.deepEqual(kind(true, false), service.clientStreams, `${service.name} client streams`);
    assert.deepEqual(kind(true, true), [], `${service.name} has no bidirectional method`);
  }
});

test('the five services keep their method order', () => {
  // The index of a method in its service is part of the dispatch tables.
  const spots = [
    ['Quorvane', 0, 'Ping'], ['Quorvane', 2, 'Get'], ['Quorvane', 61, 'AgentResolveStaleTxn'],
    ['Quorvane', 103, 'SubscribeCommitted'], ['Quorvane', 134, 'GraphQuery'],
    ['AgentStateService', 0, 'Fork'], ['AgentStateService', 44, 'WatchPrefix'],
    ['MetadataService', 3, 'GetShardForKey'], ['MetadataService', 8, 'TrainCoarseRouting'],
    ['RaftService', 3, 'InstallSnapshotStream'], ['RaftService', 5, 'ShardStateDigest'],
    ['MetadataRaftService', 1, 'RequestVote'],
  ];
  for (const [service, index, method] of spots) {
    assert.equal(Object.keys(definition[`quorvane.v1.${service}`])[index], method, `${service} #${index}`);
  }
});

// One call per service: the request as an object and as its bytes, the
// answers likewise. `requests` has several items for a client stream,
// `answers` several for a server stream.
const calls = [
  {
    service: 'Quorvane', method: 'Get', kind: 'unary',
    requests: [{ object: { key: Buffer.from('k') }, bytes: hex('12 01 6b') }],
    answers: [{ object: { found: true, value: Buffer.from('ab'), seq: '1' }, bytes: hex('08 01 12 02 61 62 18 01') }],
  },
  {
    service: 'AgentStateService', method: 'WatchPrefix', kind: 'server',
    requests: [{ object: { agent_id: 'a1', cf: 2, prefix: Buffer.from('p/') }, bytes: hex('0a 02 61 31  10 02  1a 02 70 2f') }],
    answers: [
      {
        object: { op: 'put', cf: 2, key: Buffer.from('p/1'), value: Buffer.from('v'), seq: '7' },
        bytes: hex('0a 03 70 75 74  10 02  1a 03 70 2f 31  22 01 76  28 07'),
      },
      {
        object: { op: 'delete', cf: 2, key: Buffer.from('p/2'), seq: '8' },
        bytes: hex('0a 06 64 65 6c 65 74 65  10 02  1a 03 70 2f 32  28 08'),
      },
    ],
  },
  {
    service: 'MetadataService', method: 'GetShardForKey', kind: 'unary',
    requests: [{
      object: { cf: 'default', key: Buffer.from('user/42') },
      bytes: hex('0a 07 64 65 66 61 75 6c 74  12 07 75 73 65 72 2f 34 32'),
    }],
    answers: [{
      object: {
        found: true,
        shard: {
          shard_id: '3', cf: 'default', start_key: Buffer.from('user/'), end_key: Buffer.from('user0'),
          leader_node: '2', replicas: ['1', '2', '3'], epoch: '5',
        },
      },
      // The shard takes 34 (0x22) bytes; its replicas are packed (32 03 01 02 03).
      bytes: hex(`08 01  12 22
                  08 03  12 07 64 65 66 61 75 6c 74  1a 05 75 73 65 72 2f  22 05 75 73 65 72 30
                  28 02  32 03 01 02 03  40 05`),
    }],
  },
  {
    service: 'RaftService', method: 'InstallSnapshotStream', kind: 'client',
    requests: [
      {
        object: { term: '4', leader_id: '1', last_included_index: '10', last_included_term: '3', data: Buffer.from('abc'), shard_id: '6' },
        bytes: hex('08 04  10 01  18 0a  20 03  2a 03 61 62 63  30 06'),
      },
      {
        object: { term: '4', leader_id: '1', data: Buffer.from('de'), shard_id: '6', eof: true },
        bytes: hex('08 04  10 01  2a 02 64 65  30 06  40 01'),
      },
    ],
    answers: [{ object: { term: '4', installed: true }, bytes: hex('08 04 10 01') }],
  },
  {
    service: 'MetadataRaftService', method: 'RequestVote', kind: 'unary',
    requests: [{ object: { term: '9', candidate_id: '2', last_log_index: '100', last_log_term: '8' }, bytes: hex('08 09  10 02  18 64  20 08') }],
    answers: [{ object: { term: '9', vote_granted: true }, bytes: hex('08 09 10 01') }],
  },
];

// A call through the client class that grpc-js builds from the schema.
function typedCall(client, call) {
  const { method, kind, requests } = call;
  return new Promise((resolve, reject) => {
    const done = (error, answer) => (error ? reject(error) : resolve([answer]));
    if (kind === 'unary') {
      client[method](requests[0].object, done);
    } else if (kind === 'client') {
      const stream = client[method](done);
      for (const request of requests) stream.write(request.object);
      stream.end();
    } else {
      const answers = [];
      const stream = client[method](requests[0].object);
      stream.on('data', (answer) => answers.push(answer));
      stream.on('error', reject);
      stream.on('end', () => resolve(answers));
    }
  });
}

// The same call with bytes on both sides, through grpc-js's generic client.
function rawCall(client, call) {
  const methodPath = `/quorvane.v1.${call.service}/${call.method}`;
  const requests = call.requests.map((r) => r.bytes);
  return new Promise((resolve, reject) => {
    const done = (error, answer) => (error ? reject(error) : resolve([answer]));
    if (call.kind === 'unary') {
      client.makeUnaryRequest(methodPath, identity, identity, requests[0], done);
    } else if (call.kind === 'client') {
      const stream = client.makeClientStreamRequest(methodPath, identity, identity, done);
      for (const request of requests) stream.write(request);
      stream.end();
    } else {
      const answers = [];
      const stream = client.makeServerStreamRequest(methodPath, identity, identity, requests[0]);
      stream.on('data', (answer) => answers.push(answer));
      stream.on('error', reject);
      stream.on('end', () => resolve(answers));
    }
  });
}

for (const call of calls) {
  test(`${call.service}.${call.method}: the schema's client gets the expected answer and bytes`, async () => {
    const method = definition[`quorvane.v1.${call.service}`][call.method];
    assert.equal(method.requestStream, call.kind === 'client');
    assert.equal(method.responseStream, call.kind === 'server');
    // The schema writes the request objects as the fixtures' bytes and reads
    // the answer bytes as the expected objects.
    for (const request of call.requests) assert.deepEqual(method.requestSerialize(request.object), request.bytes);
    for (const answer of call.answers) assert.deepEqual({ ...method.responseDeserialize(answer.bytes) }, answer.object);

    const typed = new loaded.quorvane.v1[call.service](server.address, grpc.credentials.createInsecure());
    try {
      const answers = await typedCall(typed, call);
      assert.deepEqual(answers.map((a) => ({ ...a })), call.answers.map((a) => a.object));
    } finally {
      typed.close();
    }

    const generic = new grpc.Client(server.address, grpc.credentials.createInsecure());
    try {
      const answers = await rawCall(generic, call);
      assert.deepEqual(answers, call.answers.map((a) => a.bytes));
    } finally {
      generic.close();
    }
  });
}

test('the test handlers answer from what they decoded', async () => {
  // The same methods with requests that change the answer: a server that
  // ignored the request bytes would answer as above.
  const variants = [
    { service: 'Quorvane', method: 'Get', kind: 'unary', requests: [{ bytes: hex('12 01 6a') }], answers: [hex('')] },
    { service: 'MetadataService', method: 'GetShardForKey', kind: 'unary', requests: [{ bytes: hex('12 03 61 62 63') }], answers: [hex('')] },
    { service: 'MetadataRaftService', method: 'RequestVote', kind: 'unary', requests: [{ bytes: hex('08 0b 20 07') }], answers: [hex('08 0b')] },
    // The second chunk without eof.
    {
      service: 'RaftService', method: 'InstallSnapshotStream', kind: 'client',
      requests: [{ bytes: hex('08 04 40 01') }, { bytes: hex('08 04 2a 01 66') }], answers: [hex('08 04')],
    },
    // Chunks of two terms.
    {
      service: 'RaftService', method: 'InstallSnapshotStream', kind: 'client',
      requests: [{ bytes: hex('08 04') }, { bytes: hex('08 05 40 01') }], answers: [hex('08 05')],
    },
    {
      service: 'AgentStateService', method: 'WatchPrefix', kind: 'server',
      requests: [{ bytes: hex('0a 01 62 10 09') }],
      answers: [hex('0a 03 70 75 74 10 09 1a 01 31 22 01 76 28 07'), hex('0a 06 64 65 6c 65 74 65 10 09 1a 01 32 28 08')],
    },
  ];
  const generic = new grpc.Client(server.address, grpc.credentials.createInsecure());
  try {
    for (const variant of variants) {
      assert.deepEqual(await rawCall(generic, variant), variant.answers, `${variant.service}.${variant.method}`);
    }
    // A refused stream: the status and text of the handler.
    await assert.rejects(rawCall(generic, { service: 'AgentStateService', method: 'WatchPrefix', kind: 'server', requests: [{ bytes: hex('10 01') }] }),
      (error) => error.code === grpc.status.INVALID_ARGUMENT && error.details === 'agent_id is required');
  } finally {
    generic.close();
  }
});
