#include "sendrate.h"

#include <QRegularExpression>

#include <cmath>

namespace zv::tavrin {

const QStringList sendRateAutoKeywords = {QStringLiteral("auto"), QStringLiteral("off"), QStringLiteral("no"),
                                          QStringLiteral("-1"), QStringLiteral("-1.0")};
const QString sendRateAutoPattern = QStringLiteral(R"(^\s*(?:auto|off|no|-1|-1\.0*)\s*$)");
const QString sendRateBitPattern = QStringLiteral(R"(^\s*([0-9]*\.?[0-9]*)\s*(B)(?:p|$)(?:s|$)$)");
const QString sendRatePrefixPattern =
    QStringLiteral(R"(^\s*([0-9]*\.?[0-9]*)\s*(?:([KMGT])|$)?(?:b|$)(?:p|$)(?:s|$)$)");

namespace {

// The patterns compiled once; all three are matched case-insensitively.
const QRegularExpression& compiled(const QString& source)
{
    static const QRegularExpression autoRe(sendRateAutoPattern, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bitRe(sendRateBitPattern, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression prefixRe(sendRatePrefixPattern, QRegularExpression::CaseInsensitiveOption);
    if (source == sendRateAutoPattern)
        return autoRe;
    return source == sendRateBitPattern ? bitRe : prefixRe;
}

// The rate in bits/s of a match whose number text is not empty.
bool rateOf(const QRegularExpressionMatch& match, double& bitsPerSecond)
{
    if (!match.hasMatch() || match.captured(1).isEmpty())
        return false;
    // Unreadable number text such as "." counts as 0.
    bitsPerSecond = match.captured(1).toDouble() * sendRateMultiplier(match.captured(2));
    return true;
}

} // namespace

double sendRateMultiplier(const QString& unit)
{
    if (unit.isEmpty())
        return 1e6;
    switch (unit.at(0).toUpper().toLatin1()) {
    case 'K': return 1e3;
    case 'M': return 1e6;
    case 'G': return 1e9;
    case 'T': return 1e12;
    default: return 1.0;
    }
}

SendRate parseSendRate(const QString& text)
{
    if (compiled(sendRateAutoPattern).match(text).hasMatch())
        return SendRate(-1.0);
    // The prefix pattern is tried only when the bit pattern does not match at all.
    QRegularExpressionMatch match = compiled(sendRateBitPattern).match(text);
    if (!match.hasMatch())
        match = compiled(sendRatePrefixPattern).match(text);
    double bits = 0.0;
    return SendRate(rateOf(match, bits) ? bits / 1000.0 : 0.0);
}

QValidator::State validateSendRate(const QString& text)
{
    const QString lower = text.toLower();
    for (const QString& keyword : sendRateAutoKeywords) {
        if (keyword == lower)
            return QValidator::Acceptable;
        if (keyword.startsWith(lower))
            return QValidator::Intermediate;
    }
    // Here the prefix pattern is also tried when the bit pattern matched without a number.
    double bits = 0.0;
    if (!rateOf(compiled(sendRateBitPattern).match(text), bits)
        && !rateOf(compiled(sendRatePrefixPattern).match(text), bits))
        return QValidator::Invalid;
    const double bytesPerSecond = bits / 1000.0 * 1000.0 * 0.125;
    return bytesPerSecond >= 4096.0 ? QValidator::Acceptable : QValidator::Intermediate;
}

QString formatSendRate(SendRate rate, int style)
{
    if (rate.kbps() < 0.0)
        return QStringLiteral("auto");
    const bool longUnits = style == 1;
    const double bits = rate.kbps() * 1000.0 * 0.125 * 8.0;
    // A server's rate past what a double holds (or not a number at all).
    if (!std::isfinite(bits))
        return QStringLiteral("unknown");
    const double e = std::log(bits) / std::log(1000.0);
    double value = bits;
    QString unit;
    if (e < 1.0) {
        unit = longUnits ? QStringLiteral("bit/s") : QStringLiteral("B");
    } else if (e < 2.0) {
        unit = longUnits ? QStringLiteral("Kbit/s") : QStringLiteral("K");
        value = bits / 1e3;
    } else if (e < 3.0) {
        unit = longUnits ? QStringLiteral("Mbit/s") : QStringLiteral("M");
        value = bits / 1e6;
    } else if (e < 4.0) {
        unit = longUnits ? QStringLiteral("Gbit/s") : QStringLiteral("G");
        value = bits / 1e9;
    } else {
        unit = longUnits ? QStringLiteral("Tbit/s") : QStringLiteral("T");
        value = bits / 1e12;
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', 1), unit);
}

} // namespace zv::tavrin
