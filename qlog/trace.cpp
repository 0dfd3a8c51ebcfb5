/*
 * Builds the JSON object that opens a trace and returns it as one line of text. traceHeaderLine
 * fills a topLevel value, whose Encode calls the nested Encode methods in turn; they share one
 * Writer, so output order is call order. Each nested call supplies the value for the key written
 * just before it.
 */
#include "qlog/trace.h"

#include "qlog/types.h"

namespace quic::qlog {

void vantagePoint::Encode(json::Writer& w) const {
  w.BeginObject();
  if (!Name.empty()) w.StringKey("name", Name);
  if (Type == logging::PerspectiveServer) w.LiteralKey("type", "server");
  if (Type == logging::PerspectiveClient) w.LiteralKey("type", "client");
  w.EndObject();
}

void commonFields::Encode(json::Writer& w) const {
  w.BeginObject();
  w.Key("ODCID");
  writeConnectionID(w, ODCID);
  w.Key("group_id");
  writeConnectionID(w, GroupID);
  if (!ProtocolType.empty()) w.StringKey("protocol_type", ProtocolType);
  // Milliseconds since the Unix epoch: nanoseconds since the epoch divided by 1000000.
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ReferenceTime.time_since_epoch());
  millisecondsKey(w, "reference_time", sinceEpoch);
  // Tells readers that event times are offsets from reference_time, not absolute times.
  w.LiteralKey("time_format", "relative");
  w.EndObject();
}

void trace::Encode(json::Writer& w) const {
  w.BeginObject();
  w.Key("vantage_point");
  VantagePoint.Encode(w);
  w.Key("common_fields");
  CommonFields.Encode(w);
  w.EndObject();
}

void configuration::Encode(json::Writer& w) const {
  w.BeginObject();
  w.StringKey("code_version", Version);
  w.EndObject();
}

void topLevel::Encode(json::Writer& w) const {
  w.BeginObject();
  w.LiteralKey("qlog_format", "NDJSON");
  w.LiteralKey("qlog_version", "draft-02");
  w.LiteralKey("title", "corvane qlog");
  w.Key("configuration");
  configuration{}.Encode(w);
  w.Key("trace");
  Trace.Encode(w);
  w.EndObject();
}

std::string traceHeaderLine(logging::Perspective p, const logging::ConnectionID& odcid,
                            std::chrono::system_clock::time_point referenceTime) {
  json::Buffer out;
  json::Writer w(out);
  // Both IDs are odcid; Name and ProtocolType stay empty, so their keys are left out.
  topLevel{
      .Trace = {.VantagePoint = {.Type = p},
                .CommonFields = {.ODCID = odcid, .GroupID = odcid, .ReferenceTime = referenceTime}}}
      .Encode(w);
  // traceWriter adds no separator after the header, so without this the first event would join its
  // line.
  out.Append('\n');
  // Copies the text, since the view points into the local buffer.
  return std::string(out.view());
}

}  // namespace quic::qlog
