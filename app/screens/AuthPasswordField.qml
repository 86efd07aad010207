import QtQuick
import Kenvor.Components

// A password field of the sign-in pages: hidden by the form's passwordHidden,
// with an eye icon that shows or hides it.
KField {
    id: field

    // The form logic, with its passwordHidden flag.
    property QtObject form

    obscure: form.passwordHidden
    trailingIcon: form.passwordHidden ? "visibility" : "visibility_off"
    onTrailingActivated: form.passwordHidden = !form.passwordHidden
}
