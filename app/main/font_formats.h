#pragma once

namespace kenvor {

// Leaves the web font formats (WOFF, WOFF2) out of the fonts this process
// sees, before the toolkit first reads the font configuration. Debian
// installs the icon font as TrueType, WOFF and WOFF2 under one name, and the
// toolkit draws with the WOFF2 copy, whose decompression every start pays
// for; web formats are for browsers. Does nothing where there is no
// fontconfig.
void rejectWebFontFormats();

}  // namespace kenvor
