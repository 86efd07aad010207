/*
 * Turns the entitlement and usage maps into the quota headline's texts. A share, remaining amount,
 * percentage and colour are added only when the usage summary carries a quota of at least one
 * byte. UsageHeadlineModel::figures flattens the result for QML, and hasRatio tells whether ratio
 * means anything.
 */
#include "app/components/usage_headline.h"

#include <algorithm>
#include <cmath>

#include "app/core/format.h"
#include "app/core/i18n.h"

namespace kenvor {

namespace {

std::optional<qint64> optionalNumber(const QVariantMap& map, const QString& key) {
    const QVariant value = map.value(key);
    // A missing key and a null value both give nullopt, so a null quota is not mistaken for a
    // quota of 0.
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

}  // namespace

UsageHeadlineFigures usageHeadlineFigures(const QVariantMap& entitlement,
                                          const QVariantMap& usage) {
    UsageHeadlineFigures figures;
    const bool hasUsage = !usage.isEmpty();
    const qint64 used = usage.value(QStringLiteral("usedBytes")).toLongLong();
    const std::optional<qint64> quotaBytes =
        hasUsage ? optionalNumber(usage, QStringLiteral("quotaBytes")) : std::nullopt;
    const std::optional<qint64> quotaGb =
        optionalNumber(entitlement, QStringLiteral("monthlyQuotaGb"));

    figures.usedText = hasUsage ? formatBytes(used) : QStringLiteral("—");
    // The plan's monthly quota in GB wins over the summary's quota for the text, even though the
    // ratio uses quotaBytes.
    if (quotaGb) {
        figures.quotaText =
            trg(QStringLiteral("sub.quotaOf"),
                {{QStringLiteral("quota"),
                  QString::number(*quotaGb) + u' ' + trg(QStringLiteral("sub.gbPerMonth"))}});
    } else if (quotaBytes) {
        figures.quotaText = trg(QStringLiteral("sub.quotaOf"),
                                {{QStringLiteral("quota"), formatBytes(*quotaBytes)}});
    } else {
        figures.quotaText = trg(QStringLiteral("sub.unlimited"));
    }

    // Without a quota of 1 byte or more, remainingText, percentText and colorName stay empty.
    if (!quotaBytes || *quotaBytes < 1)
        return figures;
    // Clamping keeps overuse at 1 and remaining at 0. Example: 9.5 GB of 10 GB gives 0.95, "95%"
    // and "warn"; 12 GB gives 1, "100%" and "danger".
    const double ratio = std::clamp(static_cast<double>(used) / *quotaBytes, 0.0, 1.0);
    figures.ratio = ratio;
    figures.remainingText =
        trg(QStringLiteral("sub.quotaRemaining"),
            {{QStringLiteral("value"), formatBytes(std::max<qint64>(0, *quotaBytes - used))}});
    // Rounding can show "100%" before the quota is used up: a ratio of 0.996 shows 100 % but stays
    // "warn".
    figures.percentText = QString::number(std::lround(ratio * 100)) + u'%';
    figures.colorName = ratio >= 1.0   ? QStringLiteral("danger")
                        : ratio >= 0.9 ? QStringLiteral("warn")
                                       : QStringLiteral("accent");
    return figures;
}

QVariantMap UsageHeadlineModel::figures(const QVariantMap& entitlement,
                                        const QVariantMap& usage) const {
    const UsageHeadlineFigures figures = usageHeadlineFigures(entitlement, usage);
    return {{QStringLiteral("usedText"), figures.usedText},
            {QStringLiteral("quotaText"), figures.quotaText},
            {QStringLiteral("hasRatio"), figures.ratio.has_value()},
            {QStringLiteral("ratio"), figures.ratio.value_or(0)},
            {QStringLiteral("remainingText"), figures.remainingText},
            {QStringLiteral("percentText"), figures.percentText},
            {QStringLiteral("colorName"), figures.colorName}};
}

}  // namespace kenvor
