// The digests -h names: a header of its own, so that the settings hold one
// without depending on the digest code, which reads the settings.
#pragma once

enum digest_type {
  DIGEST_NONE = 0,
  DIGEST_MD5 = 1,
  DIGEST_RMD160 = 2,
  DIGEST_SHA1 = 3,
  DIGEST_SHA256 = 4,
  DIGEST_SHA512 = 5,
};
