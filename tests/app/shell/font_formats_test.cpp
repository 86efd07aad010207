/*
 * Checks that rejectWebFontFormats makes fontconfig stop listing the icon font's WOFF and WOFF2
 * files while other families stay listed. filesOf asks fontconfig's current configuration for
 * every file of a family. The test skips when no web-format icon file is installed, because then
 * nothing would change.
 */
#include "app/main/font_formats.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace kenvor {
namespace {

// The files fontconfig's current configuration offers for `family`.
QStringList filesOf(const char* family) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    QStringList files;
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
            files << QString::fromUtf8(reinterpret_cast<const char*>(file));
    }
    if (fonts)
        FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return files;
}

TEST(FontFormatsTest, TheIconFontIsOfferedOnlyInItsTrueTypeForm) {
    // filter matches substrings, so ".woff2" files count here too.
    if (filesOf("Material Icons").filter(QStringLiteral(".woff")).isEmpty())
        GTEST_SKIP() << "the icon font is not installed in a web format here";
    // The configuration changes between the two listings: the earlier one decides the skip, and
    // the later one must show the change.
    rejectWebFontFormats();
    const QStringList files = filesOf("Material Icons");
    ASSERT_FALSE(files.isEmpty());
    for (const QString& file : files) {
        EXPECT_FALSE(file.endsWith(QStringLiteral(".woff")) ||
                     file.endsWith(QStringLiteral(".woff2")))
            << file.toStdString();
    }
    // Other fonts stay.
    EXPECT_FALSE(filesOf("Noto Sans CJK SC").isEmpty());
}

}  // namespace
}  // namespace kenvor
