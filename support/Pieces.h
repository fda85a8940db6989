// Walks a length in fixed-size pieces. Offsets are 64-bit: a 32-bit one
// wraps at 2 or 4 GiB and would feed the digest the wrong bytes.
#pragma once

#include <cstdint>

namespace vok::support {

// Calls feed(offset, length) for each piece in order; the last piece may be
// shorter. Nothing is called for a zero length.
template <typename Feed>
void forEachPiece(std::uint64_t total, std::uint64_t pieceSize, Feed&& feed) {
  for (std::uint64_t offset = 0; offset < total; offset += pieceSize) {
    feed(offset, total - offset < pieceSize ? total - offset : pieceSize);
  }
}

// Calls update(piece, length) for each piece of bytes[0, total) in order:
// the walk the digests of a buffer make.
template <typename Update>
void forEachPieceOf(const std::uint8_t* bytes, std::uint64_t total, std::uint64_t pieceSize,
                    Update&& update) {
  forEachPiece(total, pieceSize,
               [&](std::uint64_t offset, std::uint64_t length) { update(bytes + offset, length); });
}

}  // namespace vok::support
