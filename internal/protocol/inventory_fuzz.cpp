// Any inventory the collector could hand over: the summary derived from it always passes its own
// check, and an encoded inventory unpacks to exactly its JSON.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/protocol/inventory.h"

namespace {

std::string gunzip(const std::vector<uint8_t>& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) std::abort();
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  protocol::Inventory inv;
  if (!protocol::DecodeLenient(text, inv)) return 0;
  if (!protocol::HealthFromInventory(inv).Validate()) std::abort();
  auto parts = protocol::EncodeInventory(inv, 1);
  if (!parts) return 0;
  std::vector<uint8_t> stream;
  for (const auto& p : *parts) stream.insert(stream.end(), p.Data.begin(), p.Data.end());
  if (gunzip(stream) != protocol::ToJSON(inv)) std::abort();
  return 0;
}
