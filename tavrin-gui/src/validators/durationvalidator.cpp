/*
 * Parses a typed duration with one regular expression and turns it into whole seconds. The
 * validator accepts blank text first, then checks the form, and only then compares the seconds
 * with both limits, so each refusal has its own message. Refused text stays Intermediate, which
 * lets typing go on.
 */
#include "durationvalidator.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kWeek = 7 * kDay;

QRegularExpressionMatch matchDuration(const QString& text)
{
    // Group 1 is the number and group 2 the unit letter, empty when none was typed. A number must
    // begin with a digit, so ".5" does not match, while "1." does.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+\\.?[0-9]*)\\s*([mhdw]?)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text.trimmed());
}

int64_t secondsPerUnit(const QString& unit)
{
    switch (unit.isEmpty() ? 0 : unit.at(0).toLower().unicode()) {
    case 'm': return kMinute;
    case 'h': return kHour;
    case 'w': return kWeek;
    default: return kDay;
    }
}

} // namespace

bool isValidDuration(const QString& text)
{
    return matchDuration(text).hasMatch();
}

int64_t durationToSeconds(const QString& text)
{
    const QRegularExpressionMatch match = matchDuration(text);
    if (!match.hasMatch())
        return 0;
    // "1.5" has no unit, so it counts as days: 1.5 * 86400 = 129600 seconds.
    const double seconds = match.captured(1).toDouble() * static_cast<double>(secondsPerUnit(match.captured(2)));
    // A double at or above 2^63 has no int64 value: a run of digits can get there.
    constexpr double kLimit = 9223372036854775808.0;
    // Must come before the cast, which is undefined for a value int64_t cannot hold. The saturated
    // result is above kMaximumSeconds, so validate refuses it as too long.
    if (!std::isfinite(seconds) || seconds >= kLimit)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(seconds);
}

DurationValidator::DurationValidator(QObject* parent)
    : Validator(parent)
{
}

QValidator::State DurationValidator::validate(QString& input, int&) const
{
    if (input.trimmed().isEmpty()) {
        emitAccepted();
        return Acceptable;
    }
    if (!isValidDuration(input)) {
        emitRejected(tr("Enter a number followed by m (minutes), h (hours), d (days), or w (weeks)."));
        return Intermediate;
    }
    const int64_t seconds = durationToSeconds(input);
    // Truncation can turn a positive number into zero: "0.01 m" is 0.6 seconds and gives 0.
    if (seconds < 1) {
        emitRejected(tr("The duration must be at least one second."));
        return Intermediate;
    }
    if (seconds > kMaximumSeconds) {
        // The integer division rounds down to 7101 weeks.
        emitRejected(tr("The duration may be at most %1 weeks.").arg(kMaximumSeconds / kWeek));
        return Intermediate;
    }
    emitAccepted();
    return Acceptable;
}
