#pragma once

#include <QString>

namespace kenvor {

// An e-mail address as the sign-in and account screens accept it, after
// trimming: fewer than 255 characters, no white space, one "@", and a dot in
// the domain followed by at least two characters.
bool isValidEmail(const QString& text);

// The password rule: at least 8 characters on one line, among them an ASCII
// letter and a digit 0 to 9. The password is taken as typed, spaces included.
bool isValidPassword(const QString& password);

}  // namespace kenvor
