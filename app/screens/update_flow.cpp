/*
 * Builds an Updater and its UpdateCheckModel for whichever AppState is set, and forwards the
 * model's checking, up-to-date and update-available signals. Static hooks, kept for the whole
 * process, replace the installer launcher and the quit action in every flow whose state is set
 * afterwards. Each offered dialog gets the quit hook and replaces the previous dialog, which is
 * scheduled for deletion.
 */
#include "app/screens/update_flow.h"

#include "app/state/app_state.h"

namespace kenvor {

namespace {
InstallerLauncher installerLauncher;
std::function<void()> quitApplication;
}  // namespace

void UpdateFlow::setInstallerLauncher(InstallerLauncher launcher) {
    installerLauncher = std::move(launcher);
}

void UpdateFlow::setQuitApplication(std::function<void()> quit) {
    quitApplication = std::move(quit);
}

UpdateFlow::UpdateFlow(QObject* parent) : QObject(parent) {}

// The check model (and the dialogs it made) goes before the updater they use.
UpdateFlow::~UpdateFlow() {
    _checkModel.reset();
}

QObject* UpdateFlow::appState() const {
    return _appState;
}

void UpdateFlow::setAppState(QObject* appState) {
    auto* state = qobject_cast<AppState*>(appState);
    if (state == _appState)
        return;
    // The model is dropped first because it was built over the updater; both are then rebuilt over
    // the new state's API.
    _checkModel.reset();
    _updater.reset();
    _appState = state;
    if (state) {
        _updater = std::make_unique<Updater>(
            releasesOf(state->api()), installerLauncher ? installerLauncher : Updater::launchDetached);
        _checkModel = std::make_unique<UpdateCheckModel>(*_updater);
        connect(_checkModel.get(), &UpdateCheckModel::checkingChanged, this,
                &UpdateFlow::checkingChanged);
        connect(_checkModel.get(), &UpdateCheckModel::upToDate, this, &UpdateFlow::upToDate);
        connect(_checkModel.get(), &UpdateCheckModel::updateAvailable, this,
                [this](UpdateDialogModel* dialog) {
                    // A dialog keeps its own quitApplication unless a hook has been set.
                    if (quitApplication)
                        dialog->quitApplication = quitApplication;
                    // The dialog is modal: the one before is closed by now.
                    if (_lastDialog)
                        _lastDialog->deleteLater();
                    _lastDialog = dialog;
                    emit updateAvailable(dialog);
                });
    }
    emit appStateChanged();
    // checking reads the model, which has just been replaced or removed, so its notification is
    // emitted as well.
    emit checkingChanged();
}

void UpdateFlow::check() {
    // Before an AppState is set there is no model, and check does nothing.
    if (_checkModel)
        _checkModel->check();
}

}  // namespace kenvor
