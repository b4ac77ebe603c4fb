// The font of the texts the screens show in monospace (fingerprints, IDs and
// pairing codes): a family that gives every character such a text can hold
// one advance, so its groups line up whatever fonts the machine has. The
// system's fixed-pitch font is not always such a family: fontconfig may
// resolve "monospace" to a font it does not mark as fixed-pitch, or to a
// proportional one when no monospace font is installed.
//
// THREADING: GUI thread.
#pragma once

#include <QFont>
#include <QStringView>

namespace zelk::app {

// What a monospace text can hold: printable ASCII, which covers the digits
// and hex letters of IDs, codes and fingerprints, the spaces between their
// groups and the words around them.
inline constexpr QStringView kMonospaceCharacters =
    u" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// The system's fixed-pitch font, in another family when that one fails
// (chosen once per process); callers set the size and weight.
QFont monospaceFont();

// `preferred` when it draws each of kMonospaceCharacters with its own glyph
// and one advance; else `preferred` in the first installed fixed-pitch family
// that does; else `preferred` as it is.
QFont monospaceFont(const QFont& preferred);

}  // namespace zelk::app
