#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace kenvor {

// What the monthly-quota headline shows, in the current language.
struct UsageHeadlineFigures {
    // formatBytes of the used amount, or "—" without a usage summary.
    QString usedText;
    // "sub.quotaOf" with the plan's monthly quota or the summary's quota, or
    // "sub.unlimited".
    QString quotaText;
    // Used share of the quota, 0 to 1; none without a quota of 1 byte or more.
    std::optional<double> ratio;
    // Only with a ratio: "sub.quotaRemaining" and the rounded percentage.
    QString remainingText;
    QString percentText;
    // The palette colour of the bar and the percentage: "danger" when the
    // quota is used up, "warn" from 90 %, else "accent".
    QString colorName;
};

// `entitlement` and `usage` in the form AppState publishes them (empty maps
// when absent).
UsageHeadlineFigures usageHeadlineFigures(const QVariantMap& entitlement, const QVariantMap& usage);

// The figures for the QML component UsageHeadline.
class UsageHeadlineModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // {usedText, quotaText, hasRatio, ratio, remainingText, percentText, colorName}
    Q_INVOKABLE QVariantMap figures(const QVariantMap& entitlement, const QVariantMap& usage) const;
};

}  // namespace kenvor
