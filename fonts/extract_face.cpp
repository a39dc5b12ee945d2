// Build tool: writes one face of a font collection (.ttc) out as a font file of its own, so that
// the face is face 0 of its own data. The face is picked by its family name, not by its position,
// so a rebuilt collection with its faces in another order still gives the same face. Every table is
// copied unchanged into a new table directory; only the whole-file checksum in 'head' is set anew.
//
//   extract_face COLLECTION FAMILY OUTPUT
//
// The output is written under a temporary name and renamed into place, so a failed run leaves no
// half-written font for the next build to embed.
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct BlobFree { void operator()(hb_blob_t* b) const { hb_blob_destroy(b); } };
struct FaceFree { void operator()(hb_face_t* f) const { hb_face_destroy(f); } };
using Blob = std::unique_ptr<hb_blob_t, BlobFree>;
using Face = std::unique_ptr<hb_face_t, FaceFree>;

constexpr hb_tag_t kHead = HB_TAG('h', 'e', 'a', 'd');
constexpr std::size_t kChecksumAdjustment = 8;  // offset of checksumAdjustment in 'head'

std::string family_of(hb_face_t* face) {
  char name[256];
  unsigned size = sizeof name;
  hb_ot_name_get_utf8(face, HB_OT_NAME_ID_FONT_FAMILY, hb_language_from_string("en", -1), &size, name);
  return std::string(name, size);
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void write_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The table directory: sfnt version (4 bytes), table count (2), search fields (6), then 16-byte
// records of tag, checksum, offset and length. The font's checksumAdjustment makes the sum of the
// whole file's big-endian 32-bit words 0xB1B0AFBA.
bool set_checksum_adjustment(std::vector<std::uint8_t>& font) {
  if (font.size() < 12) return false;
  const std::size_t tables = std::size_t{font[4]} << 8 | font[5];
  if (font.size() < 12 + 16 * tables) return false;
  std::size_t head = 0;
  for (std::size_t i = 0; i < tables; ++i) {
    const std::uint8_t* record = font.data() + 12 + 16 * i;
    if (read_u32(record) != kHead) continue;
    const std::size_t offset = read_u32(record + 8), length = read_u32(record + 12);
    if (length < kChecksumAdjustment + 4 || offset > font.size() || font.size() - offset < length) return false;
    head = offset;
  }
  if (head == 0) return false;
  write_u32(font.data() + head + kChecksumAdjustment, 0);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < font.size(); i += 4) {
    std::uint8_t word[4] = {};
    std::memcpy(word, font.data() + i, std::min<std::size_t>(4, font.size() - i));
    sum += read_u32(word);
  }
  write_u32(font.data() + head + kChecksumAdjustment, 0xB1B0AFBAu - sum);
  return true;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "extract_face: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: extract_face COLLECTION FAMILY OUTPUT");
  const std::string collection = argv[1], family = argv[2], output = argv[3];

  Blob blob(hb_blob_create_from_file_or_fail(collection.c_str()));
  if (!blob) return fail("cannot read " + collection);

  Face face;
  const unsigned count = hb_face_count(blob.get());
  for (unsigned i = 0; i < count && !face; ++i) {
    Face candidate(hb_face_create(blob.get(), i));
    if (family_of(candidate.get()) == family) face = std::move(candidate);
  }
  if (!face) return fail("no face of family \"" + family + "\" in " + collection);

  Face builder(hb_face_builder_create());
  std::vector<hb_tag_t> order;
  hb_tag_t tags[64];
  unsigned start = 0, got;
  do {
    got = 64;
    hb_face_get_table_tags(face.get(), start, &got, tags);
    for (unsigned i = 0; i < got; ++i) {
      Blob table(hb_face_reference_table(face.get(), tags[i]));
      if (!hb_face_builder_add_table(builder.get(), tags[i], table.get()))
        return fail("cannot copy a table");
      order.push_back(tags[i]);
    }
    start += got;
  } while (got == 64);
  order.push_back(HB_TAG_NONE);
  hb_face_builder_sort_tables(builder.get(), order.data());

  Blob built(hb_face_reference_blob(builder.get()));
  unsigned length = 0;
  const char* data = hb_blob_get_data(built.get(), &length);
  if (length == 0) return fail("the new font is empty");
  std::vector<std::uint8_t> font(data, data + length);
  if (!set_checksum_adjustment(font)) return fail("the new font has no usable 'head' table");

  const std::string temporary = output + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) return fail("cannot create " + temporary);
  const bool written = std::fwrite(font.data(), 1, font.size(), out) == font.size();
  if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::remove(temporary.c_str());
    return fail("cannot write " + output);
  }
  return 0;
}
