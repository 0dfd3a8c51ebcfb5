#pragma once
// The first line of a qlog file: the trace header (qlog draft-02, newline-delimited JSON).

#include <chrono>
#include <string>
#include <string_view>

#include "internal/protocol/version.h"  // logging/types.h uses VersionNumber without it
#include "logging/types.h"
#include "platform/json/writer.h"

namespace quic::qlog {

namespace json = platform::json;

// The code version written into every header. Builds carry no version record, so it stays
// "(devel)".
inline constexpr std::string_view corvaneVersion = "(devel)";

struct vantagePoint {
  std::string_view Name;           // never set; omitted when empty
  logging::Perspective Type = {};  // "server" or "client"; omitted for any other value
  void Encode(json::Writer& w) const;
};

struct commonFields {
  logging::ConnectionID ODCID;
  logging::ConnectionID GroupID;
  std::string_view ProtocolType;  // never set; omitted when empty
  std::chrono::system_clock::time_point ReferenceTime;
  void Encode(json::Writer& w) const;
};

struct trace {
  vantagePoint VantagePoint;
  commonFields CommonFields;
  void Encode(json::Writer& w) const;
};

struct configuration {
  std::string_view Version = corvaneVersion;
  void Encode(json::Writer& w) const;
};

struct topLevel {
  trace Trace;
  void Encode(json::Writer& w) const;
};

// The header line of a trace named after odcid, with its line feed.
std::string traceHeaderLine(logging::Perspective p, const logging::ConnectionID& odcid,
                            std::chrono::system_clock::time_point referenceTime);

}  // namespace quic::qlog
