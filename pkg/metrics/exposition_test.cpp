/*
 * Encodes sample families and reads them back with the protobuf library, comparing name, help,
 * type and value with the input. One test pins the exact bytes of a small message, which a round
 * trip alone would not, and another covers the empty list.
 */
#include "pkg/metrics/exposition.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/metrics/metrics.pb.h"

namespace orv::metrics {
namespace {

namespace pb = io::prometheus::client;

// Chosen for the edges: quotes, a backslash and a line feed that text must escape, an empty help,
// and an infinite value.
const std::vector<MetricFamily> kFamilies = {
    {"vaz_cefclient_processes", "Number of cefclient processes", 2},
    {"vaz_ssh_tunnel_status", "Help with \"quotes\", \\ and\nnewline", 1},
    {"vaz_stuck_on_colour", "", 1234567},
    {"x", "h", -std::numeric_limits<double>::infinity()},
};

// Reads length-prefixed messages until the input ends; fails on a short
// or garbled one.
std::vector<pb::MetricFamily> decodeDelimited(const std::string& body) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::vector<pb::MetricFamily> out;
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // Confines the parser to this message; without the limit it would read on into the next length
    // prefix.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily msg;
    EXPECT_TRUE(msg.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    out.push_back(msg);
  }
  // The loop also ends on a garbled prefix, so the position shows whether the whole body was read.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return out;
}

void expectEqualsFamily(const MetricFamily& want, const pb::MetricFamily& got) {
  EXPECT_EQ(want.name, got.name());
  EXPECT_EQ(want.help, got.help());
  ASSERT_TRUE(got.has_type());
  EXPECT_EQ(pb::GAUGE, got.type());
  ASSERT_EQ(1, got.metric_size());
  EXPECT_EQ(0, got.metric(0).label_size());
  EXPECT_FALSE(got.metric(0).has_timestamp_ms());
  EXPECT_EQ(want.value, got.metric(0).gauge().value());
}

TEST(Encode, DelimitedDecodesBackToTheFamilies) {
  auto decoded = decodeDelimited(Encode(Format::kProtoDelimited, kFamilies));
  ASSERT_EQ(kFamilies.size(), decoded.size());
  for (size_t i = 0; i < kFamilies.size(); ++i) expectEqualsFamily(kFamilies[i], decoded[i]);
}

// The first byte, 0x15, is the length 21: 3 + 3 + 2 + 13 bytes for the four fields. With the
// prefix that makes 22, passed explicitly because the bytes contain zeros. "a" and "b" are
// separate literals since "\x01a" would be read as one hex escape.
TEST(Encode, DelimitedBytesOfOneFamily) {
  // Field 1 "a", field 2 "b", field 3 GAUGE, field 4 { field 2 { field 1 1.0 } }.
  const std::string want(
      "\x15\x0a\x01"
      "a"
      "\x12\x01"
      "b"
      "\x18\x01"
      "\x22\x0b\x12\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f",
      22);
  EXPECT_EQ(want, Encode(Format::kProtoDelimited, {{"a", "b", 1}}));
}

TEST(Encode, ProtoTextFormsParseBack) {
  struct Case {
    Format format;
    bool oneLine;
  };
  for (auto [format, oneLine] : {Case{Format::kProtoText, false}, Case{Format::kProtoCompactText, true}}) {
    std::string body;
    for (const auto& f : kFamilies) {
      std::string one;
      AppendFamily(one, format, f);
      ASSERT_TRUE(one.ends_with("\n")) << one;
      // The line feed in the second family's help is printed as an escape, so only real line ends
      // are counted.
      EXPECT_EQ(oneLine, std::count(one.begin(), one.end(), '\n') == 1) << one;
      pb::MetricFamily msg;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(one, &msg)) << one;
      expectEqualsFamily(f, msg);
      body += one;
    }
    EXPECT_EQ(body, Encode(format, kFamilies));
  }
}

TEST(Encode, NoFamiliesGiveAnEmptyBody) {
  // Length prefixes and closing line feeds belong to a family, so without one nothing is written.
  for (Format format : {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompactText}) {
    EXPECT_EQ("", Encode(format, {})) << static_cast<int>(format);
  }
}

}  // namespace
}  // namespace orv::metrics
