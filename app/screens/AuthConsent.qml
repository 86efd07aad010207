import QtQuick
import Kenvor.Components
import Kenvor.State

// The consent to the terms and the privacy policy: a checkbox whose label
// holds both as links to the service's pages in the browser.
KCheckbox {
    id: consent

    objectName: "consentCheckbox"

    function openLegal(path) {
        if (!App.openUrl(App.webOrigin + path))
            Kit.showKToast(consent, Kit.tr("register.cannotOpenBrowser"))
    }

    richLabel: Component {
        Flow {
            width: parent ? parent.width : implicitWidth

            AuthPiece {
                piece: Kit.tr("register.agreePrefix")
            }
            AuthLink {
                objectName: "termsLink"
                bold: true
                text: Kit.tr("register.termsLink")
                onTapped: consent.openLegal("/legal/terms")
            }
            AuthPiece {
                piece: Kit.tr("register.and")
            }
            AuthLink {
                objectName: "privacyLink"
                bold: true
                text: Kit.tr("register.privacyLink")
                onTapped: consent.openLegal("/legal/privacy")
            }
        }
    }
}
