// A small zip writer for hostile workbooks made at test time: stored parts, and a deflated part
// of one long run of blanks (a zip bomb), without any compression library.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantelor {

inline uint32_t crc32_of(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A raw deflate stream of one fixed-Huffman block: prefix, then `run` blanks (as matches of 258
// bytes at distance 1, 13 bits each: about 1:160), then suffix. This is how a small upload
// unpacks into a gigabyte.
inline std::string deflate_blank_run(const std::string& prefix, uint64_t run, const std::string& suffix) {
  std::string out;
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t v, int bits) {
    acc |= static_cast<uint64_t>(v) << n;
    n += bits;
    while (n >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      n -= 8;
    }
  };
  auto huff = [&](uint32_t code, int bits) {  // Huffman codes go most significant bit first
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i) r |= ((code >> i) & 1u) << (bits - 1 - i);
    put(r, bits);
  };
  auto literal = [&](unsigned char c) { c < 144 ? huff(0x30 + c, 8) : huff(0x190 + (c - 144), 9); };
  put(1, 1);  // last block
  put(1, 2);  // fixed Huffman codes
  for (unsigned char c : prefix) literal(c);
  literal(' ');
  uint64_t left = run - 1;
  for (; left >= 258; left -= 258) {
    huff(0xC5, 8);  // length 258
    huff(0, 5);     // distance 1
  }
  for (; left > 0; --left) literal(' ');
  for (unsigned char c : suffix) literal(c);
  huff(0, 7);  // end of block
  if (n) out.push_back(static_cast<char>(acc & 0xFF));
  return out;
}

struct ZipWriter {
  std::string out, central;
  uint16_t count = 0;

  static void le(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void add(const std::string& name, const std::string& data, uint16_t method, uint32_t crc, uint32_t size) {
    uint32_t offset = static_cast<uint32_t>(out.size());
    le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, method, 2), le(out, 0, 2), le(out, 0x21, 2);
    le(out, crc, 4), le(out, data.size(), 4), le(out, size, 4), le(out, name.size(), 2), le(out, 0, 2);
    out += name + data;
    le(central, 0x02014b50, 4), le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, method, 2);
    le(central, 0, 2), le(central, 0x21, 2), le(central, crc, 4), le(central, data.size(), 4), le(central, size, 4);
    le(central, name.size(), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 4), le(central, offset, 4);
    central += name;
    ++count;
  }
  void stored(const std::string& name, const std::string& data) {
    add(name, data, 0, crc32_of(data), static_cast<uint32_t>(data.size()));
  }
  std::string finish() {
    std::string z = out + central;
    le(z, 0x06054b50, 4), le(z, 0, 2), le(z, 0, 2), le(z, count, 2), le(z, count, 2);
    le(z, central.size(), 4), le(z, out.size(), 4), le(z, 0, 2);
    return z;
  }
};

// A workbook of one sheet; the sheet part is added by the caller.
inline ZipWriter workbook_without_sheet() {
  ZipWriter z;
  z.stored("_rels/.rels",
           "<Relationships><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  z.stored("xl/workbook.xml",
           "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  z.stored(
      "xl/_rels/workbook.xml.rels",
      "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
  return z;
}

}  // namespace vantelor
