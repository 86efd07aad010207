import QtQuick
import Kenvor.Components
import Kenvor.Screens

// The "send code" button of the code forms. A tap asks the form for a code;
// once one was sent the button waits out the cooldown, counting the seconds.
// It is enabled only when `allowed`, no request runs and no cooldown runs.
KBtn {
    id: button

    // The form logic whose sendCode() the button runs (a CodeFormLogic).
    property QtObject form
    property bool allowed: true

    readonly property QtObject countdownLogic: SignInForms.countdown(button)

    kind: KBtn.Kind.Secondary
    compact: true
    enabled: allowed && countdownLogic.ready
    text: {
        if (countdownLogic.sending)
            return Kit.tr("auth.sendingCode")
        if (countdownLogic.secondsLeft > 0)
            return Kit.tr("auth.resendIn", {s: countdownLogic.secondsLeft})
        return Kit.tr("auth.sendCode")
    }
    onClicked: countdownLogic.press(form)
}
