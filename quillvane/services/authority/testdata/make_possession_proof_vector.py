# Makes possession_proof_vector.json once, with the OpenSSL command line for
# X25519, HKDF-SHA256 and the AES blocks; the GCM tag is assembled here from
# those blocks (GHASH), since "openssl enc" refuses AEAD ciphers.
# Run in an empty folder: python3 make_possession_proof_vector.py > vector.json
import subprocess, json, hashlib, base64, binascii, os
def sh(args, inp=None):
    return subprocess.run(args, input=inp, capture_output=True, check=True).stdout
def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()
def canon(o): return json.dumps(o, sort_keys=True, separators=(',',':'), ensure_ascii=False)
def sha(b): return hashlib.sha256(b).hexdigest()
# X25519 keys as PEM from raw private bytes (PKCS8 prefix for X25519)
prefix = bytes.fromhex('302e020100300506032b656e04220420')
def pem_priv(raw, name):
    open(name,'wb').write(b'-----BEGIN PRIVATE KEY-----\n'+base64.b64encode(prefix+raw)+b'\n-----END PRIVATE KEY-----\n')
def pub_of(name):
    der = sh(['openssl','pkey','-in',name,'-pubout','-outform','DER'])
    return der[-32:]
dev = bytes.fromhex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a')
eph = bytes.fromhex('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb')
pem_priv(dev,'dev.pem'); pem_priv(eph,'eph.pem')
sh(['openssl','pkey','-in','dev.pem','-pubout','-out','devpub.pem'])
sh(['openssl','pkey','-in','eph.pem','-pubout','-out','ephpub.pem'])
devpub = pub_of('dev.pem'); ephpub = pub_of('eph.pem')
shared = sh(['openssl','pkeyutl','-derive','-inkey','eph.pem','-peerkey','devpub.pem'])
shared2 = sh(['openssl','pkeyutl','-derive','-inkey','dev.pem','-peerkey','ephpub.pem'])
assert shared == shared2
salt = bytes(range(16)); nonce = bytes(range(0xa0,0xac)); secret = bytes(range(0x40,0x60))
info = 'quillvane:personal-source-authority-enrollment:v1'
key = bytes.fromhex(sh(['openssl','kdf','-keylen','32','-kdfopt','digest:SHA256','-kdfopt','hexkey:'+shared.hex(),
    '-kdfopt','hexsalt:'+salt.hex(),'-kdfopt','info:'+info,'HKDF']).decode().replace(':','').strip())
principal='principal-vector-1'; rec_id='0b8f5e2a-7c1d-4e9b-a3f6-2d4c8e1b5a70'; umk='3f2b8c1d-5e6a-4b7c-9d0e-1f2a3b4c5d6e'
wrap='vector-private-key-wrap.v1'
record={'id':rec_id,'umk_key_id':umk,'generation':1,'public_key':b64u(devpub),'private_key_wrap':wrap,'metadata':{'alg':'X25519'}}
binding={'contract':'personal_source_authority_keypair_record.v1','canonical_principal_id':principal,'source_umk_key_id':umk,
 'source_public_key_record_id':rec_id,'keypair_algorithm':'X25519','source_public_key_record_generation':1,
 'source_public_key':record['public_key'],'source_private_key_wrap_sha256':sha(wrap.encode()),'metadata':record['metadata']}
selection={'contract':'personal_source_authority_selection.v1','canonical_principal_id':principal,'authority_establishment_mode':'existing_account',
 'source_umk_key_id':umk,'source_public_key_record_id':rec_id,'source_public_key_record_generation':1,'keypair_algorithm':'X25519',
 'source_public_key_sha256':sha(devpub),'source_private_key_wrap_sha256':sha(wrap.encode()),
 'source_keypair_record_digest':sha(canon(binding).encode()),'authority_precondition_version':'a'*64}
ch={'contract':'personal_source_authority_enrollment_challenge.v1','request_id':'9a7c3e51-2b4d-4f68-8e10-c2d4f6a8b0e3',
 'request_digest':'c'*64,'challenge_id':'5e4d3c2b-1a09-4876-b543-210fedcba987','selection':selection,
 'server_ephemeral_public_key':b64u(ephpub),'hkdf_salt':b64u(salt),'aes_gcm_nonce':b64u(nonce),
 'issued_at':'2026-12-30T12:00:00.000000Z','expires_at':'2026-12-30T12:05:00.000000Z'}
aad={'contract':'personal_source_authority_enrollment_challenge_aad.v1'}
for k in ['request_id','challenge_id','request_digest','selection','issued_at','expires_at']: aad[k]=ch[k]
A=canon(aad).encode()
# AES-256-GCM from CLI block primitives: CTR from J0+1, tag = GHASH(H, A, C) ^ E(J0)
def ecb(block): return sh(['openssl','enc','-aes-256-ecb','-nopad','-K',key.hex()], block)
H=int.from_bytes(ecb(bytes(16)),'big'); EJ0=ecb(nonce+b'\x00\x00\x00\x01')
C=sh(['openssl','enc','-aes-256-ctr','-K',key.hex(),'-iv',(nonce+b'\x00\x00\x00\x02').hex()], secret)
R=0xE1<<120
def mul(x,y):
    z=0;v=y
    for i in range(127,-1,-1):
        if (x>>i)&1: z^=v
        v = (v>>1)^R if v&1 else v>>1
    return z
def ghash(a,c):
    pad=lambda b: b+bytes((-len(b))%16)
    data=pad(a)+pad(c)+(len(a)*8).to_bytes(8,'big')+(len(c)*8).to_bytes(8,'big')
    y=0
    for i in range(0,len(data),16): y=mul(y^int.from_bytes(data[i:i+16],'big'),H)
    return y
tag=(ghash(A,C)^int.from_bytes(EJ0,'big')).to_bytes(16,'big')
ch['encrypted_proof_secret']=b64u(C+tag)
order=['contract','request_id','request_digest','challenge_id','selection','server_ephemeral_public_key','hkdf_salt','aes_gcm_nonce','encrypted_proof_secret','issued_at','expires_at']
ch={k:ch[k] for k in order}
ch['challenge_digest']=sha(canon(ch).encode())
out={'device_private_key':dev.hex(),'server_ephemeral_private_key':eph.hex(),'agreed_secret':shared.hex(),'derived_key':key.hex(),
 'aad':A.decode(),'record':record,'challenge':ch,'proof_secret':b64u(secret),'proof_secret_hex':secret.hex(),
 'ciphertext_and_tag_hex':(C+tag).hex(),'binding_digest':selection['source_keypair_record_digest']}
print(json.dumps(out,indent=1))
