#pragma once
// Commands <-> JSON lines, for inspecting and scripting the protocol by hand.
//
// A command is {"command":30,"message_id":5,"timeout":15,"answer":false,"params":[...]},
// each parameter {"kind":"Integer","value":5}. Texts are UTF-8 in JSON and
// Windows-1252 on the wire; stream contents are "hex"; a bitmap is the "hex"
// of its BMP file image with "width" and "height".

#include "qorProtocolCommand.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

using TqorJson = nlohmann::ordered_json;

// Bad JSON input: a missing or mistyped field, an unknown kind, bad hex.
class EqorWireInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string HexEncode(std::string_view ptBytes, bool pbSpaced);
// White space is ignored; anything else that is no hex digit, or an odd
// number of digits, raises EqorWireInput.
std::string HexDecode(std::string_view ptText);

// The JSON of a received command whose parameters are already parsed.
TqorJson CommandToJson(const TqorBaseProtocolCommand& pcCommand);
TqorJson HeaderToJson(const TqorBaseProtocolCommand& pcCommand);
// A command built from its JSON; raises EqorWireInput for bad input.
std::unique_ptr<TqorProtocolCommand> CommandFromJson(const TqorJson& pcJson);
