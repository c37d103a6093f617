// Brings up, on loopback, a PLC directory, the reference PDS and an oxel
// instance that checks the PDS's service-auth tokens; creates the test
// accounts; writes what the tests need to DIR/stack.json and prints
// "ready DIR/stack.json". Runs until SIGTERM or SIGINT, or until the process
// that started it is gone.
//
//   node stack.mjs --dir DIR --cert CERT.pem --key KEY.pem [--rate-limits]
//
// With --rate-limits the PDS runs with its rate limits on, as a hosted one
// does: 3000 XRPC calls per client address per 5 minutes, 30 logins per
// account and address per 5 minutes (300 a day), stated on every answer.
//
// Meant for a private network namespace: the ports are fixed, and the PDS's
// public address is https://pds.test (port 443, the certificate given), which
// /etc/hosts there must map to 127.0.0.1.
import { createHmac, randomBytes } from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import https from 'node:https'
import path from 'node:path'
import { parseArgs } from 'node:util'

// Both servers log a line per request unless told otherwise; the stack's
// standard output is for its "ready" line alone.
process.env.LOG_ENABLED ??= 'false'

const { Instance } = await import('./instance.mjs')
const pds = await import('@atproto/pds')
const { default: plc } = await import('@did-plc/server')
const { Secp256k1Keypair } = await import('@atproto/crypto')

const PORTS = { plc: 2582, pds: 2583, instance: 2584, control: 2585, https: 443 }
const HOST = '127.0.0.1'
const PDS_HOSTNAME = 'pds.test'
const INSTANCE_DID = 'did:web:oxel.test'
const HANDLE_DOMAIN = '.test'

const secret = () => randomBytes(18).toString('base64url')

async function startPlc() {
  const server = plc.PlcServer.create({ db: plc.Database.mock(), port: PORTS.plc })
  await server.start()
  return server
}

async function startPds(dir, rateLimitsEnabled) {
  const rotationKey = await Secp256k1Keypair.create({ exportable: true })
  const env = {
    devMode: true,
    hostname: PDS_HOSTNAME,
    port: PORTS.pds,
    dataDirectory: dir,
    blobstoreDiskLocation: path.join(dir, 'blobs'),
    didPlcUrl: `http://${HOST}:${PORTS.plc}`,
    serviceHandleDomains: [HANDLE_DOMAIN],
    adminPassword: secret(),
    jwtSecret: secret(),
    plcRotationKeyK256PrivateKeyHex: Buffer.from(await rotationKey.export()).toString('hex'),
    inviteRequired: false,
    crawlers: [],
    rateLimitsEnabled,
  }
  const server = await pds.PDS.create(pds.envToCfg(env), pds.envToSecrets(env))
  await server.start()
  return server
}

// What arrived at the PDS's public address: XRPC calls by method, and
// handle look-ups as "/.well-known/atproto-did HOST".
const calls = new Map()

function countCall(req) {
  const url = req.url ?? ''
  const xrpc = /^\/xrpc\/([^?]+)/.exec(url)
  let key = xrpc?.[1]
  if (url.startsWith('/.well-known/atproto-did')) key = `/.well-known/atproto-did ${req.headers.host}`
  if (key) calls.set(key, (calls.get(key) ?? 0) + 1)
}

async function listen(server, port) {
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, HOST, resolve)
  })
  return server
}

// The PDS's own app behind TLS, where clients find it, the way a PDS is
// deployed behind its TLS front.
async function startPublicFront(app, certFile, keyFile) {
  const options = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }
  const server = https.createServer(options, (req, res) => {
    countCall(req)
    app(req, res)
  })
  return listen(server, PORTS.https)
}

function startControl(instance) {
  const server = http.createServer((req, res) => {
    const send = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' })
      res.end(JSON.stringify(body))
    }
    if (req.url === '/calls') return send(200, Object.fromEntries(calls))
    const file = /^\/files\/([a-z0-9]+)$/.exec(req.url ?? '')
    if (file) {
      const stored = instance.file(file[1])
      return stored ? send(200, stored) : send(404, { error: 'NotFound' })
    }
    send(404, { error: 'NotFound' })
  })
  return listen(server, PORTS.control)
}

async function xrpc(nsid, body, token) {
  const headers = { 'content-type': 'application/json' }
  if (token) headers.authorization = `Bearer ${token}`
  const res = await fetch(`http://${HOST}:${PORTS.pds}/xrpc/${nsid}`, {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
  })
  const text = await res.text()
  if (!res.ok) throw new Error(`${nsid}: HTTP ${res.status}: ${text}`)
  return text ? JSON.parse(text) : {}
}

async function createAccount(name) {
  const handle = name + HANDLE_DOMAIN
  const password = secret()
  const session = await xrpc('com.atproto.server.createAccount', { handle, email: `${name}@${PDS_HOSTNAME}`, password })
  return { did: session.did, handle, password, accessJwt: session.accessJwt }
}

const base64url = (value) => Buffer.from(value).toString('base64url')

// The PDS's own access token, signed again with its own key, but already
// expired: the PDS then answers it the way it answers any token that has
// outlived its two hours.
function expiredCopy(accessJwt, key) {
  const [header, payload] = accessJwt.split('.')
  const claims = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'))
  const input = `${header}.${base64url(JSON.stringify({ ...claims, exp: claims.iat - 1 }))}`
  return `${input}.${createHmac('sha256', key).update(input).digest('base64url')}`
}

// Sessions of `did` start with an expired access token (and a good refresh
// token), so that a client must take the refresh path at once.
function expireAccessTokensOf(accountManager, did) {
  const createSession = accountManager.createSession.bind(accountManager)
  accountManager.createSession = async (sessionDid, ...rest) => {
    const tokens = await createSession(sessionDid, ...rest)
    if (sessionDid !== did) return tokens
    return { ...tokens, accessJwt: expiredCopy(tokens.accessJwt, accountManager.jwtKey) }
  }
}

// alice: a password and an app password, for most tests. wes: a handle left
// to HTTPS resolution. dora: deactivated. rita: every login must refresh.
async function createAccounts(pdsServer) {
  const alice = await createAccount('alice')
  const { password: appPassword } = await xrpc('com.atproto.server.createAppPassword', { name: 'oxel' }, alice.accessJwt)
  const wes = await createAccount('wes')
  const dora = await createAccount('dora')
  await xrpc('com.atproto.server.deactivateAccount', {}, dora.accessJwt)
  const rita = await createAccount('rita')
  expireAccessTokensOf(pdsServer.ctx.accountManager, rita.did)
  const strip = ({ accessJwt, ...account }) => account
  return { alice: { ...strip(alice), appPassword }, wes: strip(wes), dora: strip(dora), rita: strip(rita) }
}

async function main() {
  const { values } = parseArgs({
    options: {
      dir: { type: 'string' },
      cert: { type: 'string' },
      key: { type: 'string' },
      'rate-limits': { type: 'boolean', default: false },
    },
  })
  if (!values.dir || !values.cert || !values.key) throw new Error('usage: stack.mjs --dir DIR --cert CERT --key KEY')
  const pdsDir = path.join(values.dir, 'pds')
  const instanceDir = path.join(values.dir, 'instance')
  fs.mkdirSync(pdsDir, { recursive: true })
  fs.mkdirSync(instanceDir, { recursive: true })

  const plcServer = await startPlc()
  const pdsServer = await startPds(pdsDir, values['rate-limits'])
  const front = await startPublicFront(pdsServer.app, values.cert, values.key)
  const instance = new Instance({ did: INSTANCE_DID, plcUrl: `http://${HOST}:${PORTS.plc}`, storageDir: instanceDir })
  await instance.listen(PORTS.instance, HOST)
  const control = await startControl(instance)

  const stack = {
    plcUrl: `http://${HOST}:${PORTS.plc}`,
    pdsUrl: pdsServer.ctx.cfg.service.publicUrl,
    pdsDid: pdsServer.ctx.cfg.service.did,
    instanceUrl: `http://${HOST}:${PORTS.instance}`,
    instanceDid: INSTANCE_DID,
    controlUrl: `http://${HOST}:${PORTS.control}`,
    accounts: await createAccounts(pdsServer),
  }
  const out = path.join(values.dir, 'stack.json')
  fs.writeFileSync(out, JSON.stringify(stack, null, 2), { mode: 0o600 })
  process.stdout.write(`ready ${out}\n`)

  const stop = async () => {
    // Whatever hangs on the way down must not hold up the test run.
    setTimeout(() => process.exit(1), 10_000).unref()
    for (const server of [control, front]) server.closeAllConnections?.(), server.close()
    instance.close()
    await pdsServer.destroy()
    await plcServer.destroy()
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  // A test run that dies without stopping the stack must not leave it behind.
  const parent = process.ppid
  setInterval(() => process.ppid !== parent && stop(), 1000)
}

main().catch((err) => {
  console.error('stack:', err)
  process.exit(1)
})
