#include "app/main/font_formats.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <fontconfig/fontconfig.h>
#endif

namespace kenvor {

void rejectWebFontFormats() {
#ifdef Q_OS_LINUX
    // The system's configuration with one rule more; the fonts come from the
    // same caches the toolkit would read.
    static const FcChar8 kRule[] =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
        "<fontconfig><selectfont><rejectfont>"
        "<glob>*.woff</glob><glob>*.woff2</glob>"
        "</rejectfont></selectfont></fontconfig>";
    FcConfig* config = FcInitLoadConfig();
    if (!config)
        return;
    if (FcConfigParseAndLoadFromMemory(config, kRule, FcTrue) && FcConfigBuildFonts(config))
        FcConfigSetCurrent(config);
    // The current configuration holds a reference of its own.
    FcConfigDestroy(config);
#endif
}

}  // namespace kenvor
