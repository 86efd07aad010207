#pragma once

#include <QLatin1String>

namespace kenvor {

// The user-facing selector of the service's configuration document: its
// members are the nodes and the automatic-selection group.
inline constexpr QLatin1String kProxySelectorTag("proxy");
// The automatic-selection group's member of that selector; as the preferred
// node it means that the user chose none.
inline constexpr QLatin1String kAutoNodeTag("auto");

}  // namespace kenvor
