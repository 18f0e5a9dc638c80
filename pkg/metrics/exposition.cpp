/*
 * Turns metric families into a scrape body by appending them one after another to a single string.
 * The text format is written directly from the family, while the protobuf forms first build a
 * message and then serialise it as length-prefixed bytes or as protobuf text.
 */
#include "pkg/metrics/exposition.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "pkg/metrics/metrics.pb.h"
#include "pkg/metrics/text.hpp"

namespace orv::metrics {
namespace {

namespace pb = io::prometheus::client;

pb::MetricFamily toMessage(const MetricFamily& family) {
  pb::MetricFamily msg;
  msg.set_name(family.name);
  msg.set_help(family.help);
  msg.set_type(pb::GAUGE);  // set, so it is written even though it is no default
  msg.add_metric()->mutable_gauge()->set_value(family.value);
  return msg;
}

void appendDelimited(std::string& out, const pb::MetricFamily& msg) {
  const size_t size = msg.ByteSizeLong();
  // A varint carries 7 bits per byte, so 64 bits need at most 10 bytes. A size of 300 takes two,
  // AC 02, and `end` points just past them.
  uint8_t varint[10];
  const uint8_t* end =
      google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(size), varint);
  out.append(reinterpret_cast<const char*>(varint), static_cast<size_t>(end - varint));
  msg.AppendToString(&out);
}

void appendProtoText(std::string& out, const pb::MetricFamily& msg, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  // PrintToString replaces its target's content, so it prints to a separate string to keep the
  // families already in `out`.
  std::string text;
  printer.PrintToString(msg, &text);
  out += text;
  out += '\n';
}

}  // namespace

void AppendFamily(std::string& out, Format format, const MetricFamily& family) {
  switch (format) {
    case Format::kText: AppendText(out, family); return;
    case Format::kProtoDelimited: appendDelimited(out, toMessage(family)); return;
    case Format::kProtoText: appendProtoText(out, toMessage(family), false); return;
    case Format::kProtoCompactText: appendProtoText(out, toMessage(family), true); return;
  }
}

std::string Encode(Format format, const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) AppendFamily(out, format, f);
  return out;
}

}  // namespace orv::metrics
