#pragma once

namespace kenvor::proxy {

// The two encodings of a rule set: the source format (JSON) and the binary
// format (.srs).
enum class RuleSetFormat { source, binary };

}  // namespace kenvor::proxy
