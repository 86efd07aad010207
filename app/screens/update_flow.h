#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "app/core/updater.h"

namespace kenvor {

class AppState;

// The update check of a view over the service API of the application state,
// for QML: `check()` ends in `upToDate` (a toast's text) or `updateAvailable`
// (the model of the update dialog, see Kit.showUpdateDialog).
class UpdateFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application state (App.appState) whose service API is asked.
    Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    // Null until appState is set.
    Q_PROPERTY(kenvor::UpdateCheckModel* checkModel READ checkModel NOTIFY appStateChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    // The platform whose releases this build installs ("windows", "linux").
    Q_PROPERTY(QString platform READ platform CONSTANT)

public:
    explicit UpdateFlow(QObject* parent = nullptr);
    ~UpdateFlow() override;

    QObject* appState() const;
    void setAppState(QObject* appState);
    UpdateCheckModel* checkModel() const { return _checkModel.get(); }
    bool checking() const { return _checkModel && _checkModel->checking(); }
    QString platform() const { return QString::fromLatin1(Updater::kPlatform); }

    // Asks the service for a newer release; nothing while a check runs.
    Q_INVOKABLE void check();

    // How every later flow starts a verified installer and ends the process
    // once it runs; the real ones when not set (tests record instead).
    static void setInstallerLauncher(InstallerLauncher launcher);
    static void setQuitApplication(std::function<void()> quit);

signals:
    void appStateChanged();
    void checkingChanged();
    void upToDate(const QString& text);
    void updateAvailable(kenvor::UpdateDialogModel* dialog);

private:
    QPointer<AppState> _appState;
    std::unique_ptr<Updater> _updater;
    std::unique_ptr<UpdateCheckModel> _checkModel;
    // The dialog of the last check; it goes when the next check offers one.
    QPointer<UpdateDialogModel> _lastDialog;
};

}  // namespace kenvor
