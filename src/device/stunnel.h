#pragma once
// stunnel configuration and its pre-shared-key file, in the node's files.
#include <cstdint>

#include "common/error.h"
#include "common/sha256.h"
#include "files/node_files.h"
#include "model/node.h"

namespace agent {

// What this run last wrote to the key file: the file as it stood right after the write and the digest
// of the line (never the line itself). A service bounded without CAP_DAC_OVERRIDE cannot read
// the file once it is stunnel4's; such a file that is still the one written, for the line of the
// same identity, is taken as right instead of being written anew at every check.
struct PSKWritten {
  bool written = false;
  // Fixed widths, not the stat types: this header is read by code built with 32-bit ones too.
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // since the epoch
  int64_t ctime_ns = 0;
  common::Sha256Digest line_digest{};
  bool operator==(const PSKWritten&) const = default;
};

// The three that may write the key file record in psk_written each write they complete.
common::Error StunnelFillPSK(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written);
common::Error StunnelFillConfig(const NodeFiles& files, const model::Node& node);
common::Error StunnelSetup(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written);
// Holds the key file to the line of the node's identity at any status: a file that holds anything
// else (another node's line after a move to new hardware or an image taken from another device,
// a damaged file, a link) is written anew, INFO "stunnel: PSK rewritten"; a missing one is
// written only when `create` (the node has a tunnel). Nothing to hold it to without a UUID and
// a token. A file the agent may not read is right when psk_written says this run wrote it, as it
// still is, for the current line; otherwise it is rewritten once, was "unreadable".
common::Error StunnelKeepPSK(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written,
                             bool create);

}  // namespace agent
