// An oxel instance for the interop tests: it keeps uploaded files by CID and
// takes only service-auth tokens that the reference library itself accepts,
// with the issuer's signing key looked up in the PLC directory.
import { createHash } from 'node:crypto'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { pipeline } from 'node:stream/promises'

import { IdResolver } from '@atproto/identity'
import { XRPCError, verifyJwt } from '@atproto/xrpc-server'

const UPLOAD = 'dev.oxel.repo.uploadFile'
const PIN = 'dev.oxel.repo.pinFile'
const DELETE = 'dev.oxel.repo.deleteFile'

const BASE32 = 'abcdefghijklmnopqrstuvwxyz234567'

function base32(bytes) {
  let out = ''
  let bits = 0
  let value = 0
  for (const byte of bytes) {
    value = (value << 8) | byte
    bits += 8
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31]
      bits -= 5
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31]
  return out
}

// CIDv1 with a sha2-256 multihash, as multibase base32 text.
function cidV1(codec, digest) {
  return 'b' + base32(Buffer.concat([Buffer.from([0x01, codec, 0x12, 0x20]), digest]))
}
const RAW = 0x55
const DAG_PB = 0x70

class XrpcFailure extends Error {
  constructor(status, name, message) {
    super(message)
    this.status = status
    this.name = name
  }
}

function reply(res, status, body) {
  const text = JSON.stringify(body)
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) })
  res.end(text)
}

async function readJson(req) {
  const chunks = []
  for await (const chunk of req) chunks.push(chunk)
  try {
    return JSON.parse(Buffer.concat(chunks).toString('utf8'))
  } catch {
    throw new XrpcFailure(400, 'InvalidRequest', 'the body is no JSON')
  }
}

export class Instance {
  constructor({ did, plcUrl, storageDir }) {
    this.did = did
    this.storageDir = storageDir
    // The library's default fetch refuses IP addresses and plain HTTP, which
    // is all a directory on loopback has.
    this.resolver = new IdResolver({ plcUrl, fetch: globalThis.fetch })
    this.files = new Map() // cid -> { cid, ipfsRoot, mimeType, size, tags, claimants: Set }
    this.nextIncoming = 0
  }

  file(cid) {
    const f = this.files.get(cid)
    return f && { ...f, claimants: [...f.claimants] }
  }

  async listen(port, host) {
    this.server = http.createServer((req, res) => this.handle(req, res))
    await new Promise((resolve, reject) => {
      this.server.once('error', reject)
      this.server.listen(port, host, resolve)
    })
  }

  close() {
    this.server?.closeAllConnections()
    this.server?.close()
  }

  async handle(req, res) {
    try {
      const url = new URL(req.url, 'http://instance')
      const nsid = url.pathname.replace(/^\/xrpc\//, '')
      const route = { [UPLOAD]: this.uploadFile, [PIN]: this.pinFile, [DELETE]: this.deleteFile }[nsid]
      if (!route || req.method !== 'POST') throw new XrpcFailure(404, 'MethodNotImplemented', 'Method Not Implemented')
      const caller = await this.authorize(req, nsid)
      reply(res, 200, await route.call(this, req, url, caller))
    } catch (err) {
      if (err instanceof XrpcFailure) return reply(res, err.status, { error: err.name, message: err.message })
      // The library's token refusals, with their own status and error name.
      if (err instanceof XRPCError) return reply(res, err.statusCode, err.payload)
      console.error('instance:', err)
      reply(res, 500, { error: 'InternalServerError', message: 'Internal Server Error' })
    }
  }

  // The DID of a caller whose token is good for this instance and method.
  async authorize(req, nsid) {
    const header = req.headers.authorization ?? ''
    if (!header.startsWith('Bearer ')) throw new XrpcFailure(401, 'AuthMissing', 'Authentication Required')
    const getSigningKey = (iss, forceRefresh) => this.resolver.did.resolveAtprotoKey(iss.split('#')[0], forceRefresh)
    const payload = await verifyJwt(header.slice('Bearer '.length), this.did, nsid, getSigningKey)
    return payload.iss.split('#')[0]
  }

  async uploadFile(req, url, caller) {
    const incoming = path.join(this.storageDir, `incoming-${this.nextIncoming++}`)
    const hash = createHash('sha256')
    let size = 0
    req.on('data', (chunk) => {
      hash.update(chunk)
      size += chunk.length
    })
    try {
      await pipeline(req, fs.createWriteStream(incoming, { flags: 'wx', mode: 0o600 }))
    } catch {
      fs.rmSync(incoming, { force: true })
      throw new XrpcFailure(400, 'InvalidRequest', 'the upload ended before its body did')
    }
    const digest = hash.digest()
    const cid = cidV1(RAW, digest)
    fs.renameSync(incoming, path.join(this.storageDir, cid))
    const claimants = this.files.get(cid)?.claimants ?? new Set()
    claimants.add(caller)
    const stored = {
      cid,
      // A stand-in for the IPFS root of the file's DAG, different from the blob CID as it usually is.
      ipfsRoot: cidV1(DAG_PB, digest),
      mimeType: req.headers['content-type'] ?? 'application/octet-stream',
      size,
      tags: url.searchParams.getAll('tag'),
      claimants,
    }
    this.files.set(cid, stored)
    return {
      blob: { $type: 'blob', ref: { $link: cid }, mimeType: stored.mimeType, size },
      ipfsRoot: { $link: stored.ipfsRoot },
    }
  }

  async pinFile(req, url, caller) {
    const body = await readJson(req)
    const link = body?.file?.cid?.$link
    if (typeof link !== 'string') throw new XrpcFailure(400, 'InvalidRequest', 'file.cid.$link is required')
    const stored = this.files.get(link)
    if (!stored) {
      return { state: 'queued', attempts: 1, nextAttemptIn: 60, lastError: 'no provider has served this CID yet' }
    }
    stored.claimants.add(caller)
    return { state: 'pinned', ipfsRoot: { $link: stored.ipfsRoot }, attempts: 1 }
  }

  async deleteFile(req, url, caller) {
    const body = await readJson(req)
    if (typeof body?.cid !== 'string') throw new XrpcFailure(400, 'InvalidRequest', 'cid is required')
    const stored = this.files.get(body.cid)
    if (!stored || !stored.claimants.delete(caller)) {
      throw new XrpcFailure(400, 'FileNotFound', 'no file with this CID is held for the caller')
    }
    const contentDeleted = stored.claimants.size === 0
    if (contentDeleted) {
      fs.rmSync(path.join(this.storageDir, body.cid), { force: true })
      this.files.delete(body.cid)
    }
    return { contentDeleted }
  }
}
