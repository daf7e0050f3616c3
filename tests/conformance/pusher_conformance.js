// Checks the reference server's push service against Pusher's own libraries: the `pusher` server library
// signs subscriptions the service must accept, and the `pusher-js` client connects, subscribes through the
// bridge API's authorisation endpoint and receives print notices. Nothing here was written against our
// server, so a frame or a signature that only our own client would accept fails.
//
// Environment: QUILLBEAM_SERVER_URL (the server's HTTP address), QUILLBEAM_REALTIME_SECRET (the push
// service's signing secret). Exits non-zero on the first failed check.
'use strict';

const assert = require('node:assert/strict');
const PusherServer = require('pusher');
const PusherClient = require('pusher-js');

const serverUrl = process.env.QUILLBEAM_SERVER_URL;
const secret = process.env.QUILLBEAM_REALTIME_SECRET;
const WAIT_MS = 5000;

let passed = 0;
let failed = 0;
const clients = [];

async function http(method, path, body, token) {
  const headers = { Accept: 'application/json', 'Content-Type': 'application/json' };
  if (token) headers['X-Bridge-Token'] = token;
  const reply = await fetch(new URL(path, serverUrl), {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch (e) {
    // not JSON: left as null
  }
  return { status: reply.status, json };
}

// Resolves with the first value `subscribe` hands to its callback, or rejects after WAIT_MS.
function waitFor(what, subscribe, ms = WAIT_MS) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    subscribe((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

function connectClient(key, options) {
  const client = new PusherClient(key, {
    cluster: 'unused', // required by the library, irrelevant with wsHost
    wsHost: options.wsHost,
    wsPort: options.wsPort,
    forceTLS: false,
    enabledTransports: ['ws'],
    disableStats: true,
    ...options.extra,
  });
  clients.push(client);
  return client;
}

function connected(client) {
  if (client.connection.state === 'connected') return Promise.resolve();
  return waitFor('the connection', (done) =>
    client.connection.bind('state_change', (states) => {
      if (states.current === 'connected') done();
    }),
  );
}

function subscribed(channel) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out subscribing to ${channel.name}`)), WAIT_MS);
    channel.bind('pusher:subscription_succeeded', () => {
      clearTimeout(timer);
      resolve();
    });
    channel.bind('pusher:subscription_error', (error) => {
      clearTimeout(timer);
      reject(new Error(`subscription to ${channel.name} failed: ${JSON.stringify(error)}`));
    });
  });
}

async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n  ${String(error && error.stack ? error.stack : error).replace(/\n/g, '\n  ')}`);
    throw error;
  }
}

async function main() {
  assert.ok(serverUrl, 'QUILLBEAM_SERVER_URL is not set');
  assert.ok(secret, 'QUILLBEAM_REALTIME_SECRET is not set');

  // A paired device with a printer, as the bridge would have it.
  const code = (await http('POST', '/admin/pairing-codes')).json.code;
  const redeemed = await http('POST', '/api/bridge/pair/redeem', {
    code,
    device_name: 'Conformance',
    platform: 'linux',
    capabilities: ['print_relay'],
  });
  assert.equal(redeemed.status, 201);
  const token = redeemed.json.token;
  const deviceId = redeemed.json.device.id;
  assert.equal((await http('POST', '/admin/printers', { id: 1, name: 'Counter', ip: '127.0.0.2' })).status, 201);

  const session = await http('GET', '/api/bridge/session', undefined, token);
  const realtime = session.json && session.json.realtime;
  const channelName = `private-bridge.${deviceId}`;

  await check('the session advertises the push service and the device channel', async () => {
    assert.equal(session.status, 200);
    assert.ok(realtime, 'no "realtime" in the session');
    assert.deepEqual(Object.keys(realtime).sort(), ['auth_endpoint', 'channels', 'host', 'key', 'port', 'scheme']);
    assert.equal(realtime.scheme, 'http');
    assert.equal(typeof realtime.port, 'number');
    assert.equal(new URL(realtime.auth_endpoint).pathname, '/api/bridge/broadcasting/auth');
    assert.deepEqual(realtime.channels, [
      { purpose: 'print', name: `bridge.${deviceId}`, event: 'print.queued', private: true },
    ]);
  });

  const wsOptions = { wsHost: realtime.host, wsPort: realtime.port };
  const signer = new PusherServer({ appId: '1', key: realtime.key, secret, useTLS: false });

  await check("the server library's worked example still holds (the library is the reference)", async () => {
    const example = new PusherServer({ appId: '1', key: '278d425bdf160c739803', secret: '7ad3773142a6692b25b8' });
    assert.deepEqual(example.authorizeChannel('1234.1234', 'private-foobar'), {
      auth: '278d425bdf160c739803:58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4',
    });
  });

  await check('the authorisation endpoint signs exactly as the server library does', async () => {
    const answer = await http('POST', realtime.auth_endpoint, { socket_id: '1234.1234', channel_name: channelName }, token);
    assert.equal(answer.status, 200);
    assert.deepEqual(answer.json, signer.authorizeChannel('1234.1234', channelName));
  });

  const bySigner = connectClient(realtime.key, {
    ...wsOptions,
    extra: {
      channelAuthorization: {
        customHandler: ({ socketId, channelName: name }, callback) => callback(null, signer.authorizeChannel(socketId, name)),
      },
    },
  });
  const viaEndpoint = connectClient(realtime.key, {
    ...wsOptions,
    extra: {
      channelAuthorization: {
        endpoint: realtime.auth_endpoint,
        transport: 'ajax',
        headers: { 'X-Bridge-Token': token },
      },
    },
  });

  await check('pusher-js connects and subscribes with a signature from the server library', async () => {
    await connected(bySigner);
    assert.match(bySigner.connection.socket_id, /^\d+\.\d+$/);
    await subscribed(bySigner.subscribe(channelName));
  });

  await check("pusher-js subscribes through the bridge API's authorisation endpoint", async () => {
    await connected(viaEndpoint);
    await subscribed(viaEndpoint.subscribe(channelName));
  });

  await check("the endpoint refuses another device's channel", async () => {
    const channel = viaEndpoint.subscribe(`private-bridge.${deviceId + 1000}`);
    const error = await waitFor('the subscription error', (done) => channel.bind('pusher:subscription_error', done));
    assert.equal(error.status, 403);
    viaEndpoint.unsubscribe(channel.name);
  });

  await check('a signature made with another secret is refused with pusher:error', async () => {
    const forger = new PusherServer({ appId: '1', key: realtime.key, secret: 'not-the-secret' });
    const client = connectClient(realtime.key, {
      ...wsOptions,
      extra: {
        channelAuthorization: {
          customHandler: ({ socketId, channelName: name }, callback) => callback(null, forger.authorizeChannel(socketId, name)),
        },
      },
    });
    const errorSeen = waitFor('pusher:error', (done) => client.connection.bind('error', done));
    await connected(client);
    const channel = client.subscribe(channelName);
    const error = await errorSeen;
    assert.equal(error.type, 'PusherError');
    assert.equal(error.data.code, 4009);
    assert.equal(channel.subscribed, false);
  });

  await check('a queued job reaches every subscribed client as print.queued', async () => {
    const bySignerGot = waitFor('print.queued (server library client)', (done) =>
      bySigner.channel(channelName).bind('print.queued', done),
    );
    const viaEndpointGot = waitFor('print.queued (endpoint client)', (done) =>
      viaEndpoint.channel(channelName).bind('print.queued', done),
    );
    const queued = await http('POST', '/admin/jobs', { printer_id: 1, escpos: 'G0AK' });
    assert.equal(queued.status, 201);
    assert.deepEqual(await bySignerGot, { job_id: queued.json.id });
    assert.deepEqual(await viaEndpointGot, { job_id: queued.json.id });
  });

  await check('an unknown application key is refused with code 4001', async () => {
    const client = connectClient('no-such-key', wsOptions);
    const error = await waitFor('the refusal', (done) => client.connection.bind('error', done));
    assert.equal(error.type, 'WebSocketError');
    assert.equal(error.error.data.code, 4001);
  });

  await check('pings are answered with pongs, and a silent service makes the client give up on it', async () => {
    const client = connectClient(realtime.key, { ...wsOptions, extra: { activityTimeout: 200, pongTimeout: 1000 } });
    await connected(client);
    await waitFor('pusher:pong', (done) =>
      client.connection.bind('message', (event) => {
        if (event.event === 'pusher:pong') done();
      }),
    );
    assert.equal((await http('POST', '/admin/realtime/faults', { silent: true })).status, 200);
    await waitFor('the client to drop the silent connection', (done) =>
      client.connection.bind('state_change', (states) => {
        if (states.previous === 'connected') done();
      }),
    );
    assert.equal((await http('DELETE', '/admin/realtime/faults')).status, 200);
    await connected(client);
  });

  await check('after the service drops every socket, the client reconnects and hears the next job', async () => {
    const dropped = waitFor('the drop', (done) =>
      bySigner.connection.bind('state_change', (states) => {
        if (states.previous === 'connected') done();
      }),
    );
    assert.equal((await http('POST', '/admin/realtime/faults', { drop: true })).status, 200);
    await dropped;
    await connected(bySigner);
    await waitFor('the new subscription', (done) => {
      const channel = bySigner.channel(channelName);
      if (channel.subscribed) done();
      else channel.bind('pusher:subscription_succeeded', done);
    });
    const got = waitFor('print.queued after reconnecting', (done) => bySigner.channel(channelName).bind('print.queued', done));
    const queued = await http('POST', '/admin/jobs', { printer_id: 1, escpos: 'G0AK' });
    assert.deepEqual(await got, { job_id: queued.json.id });
  });
}

main()
  .catch((error) => {
    // A failed check has reported itself; anything else failed while setting up.
    if (failed === 0) {
      failed = 1;
      console.log(`not ok - setting up\n  ${error && error.stack ? error.stack : error}`);
    }
  })
  .finally(() => {
    for (const client of clients) client.disconnect();
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
  });
