#pragma once
// Send rates: bandwidth limits and transfer send rates in kbit/s (1 kbit = 1000 bits),
// and the texts users type and read for them ("50 M", "800 kbps", "auto").
// A bare number means Mbit/s and the unit letter B means bits, not bytes.

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QValidator>

namespace zv::tavrin {

// A rate in kbit/s; negative means automatic (the server decides). A class of its own
// rather than a plain double so that Qt's meta-type system can carry it in queued
// signals and stored QVariants under its own name.
class SendRate final {
public:
    // Implicit on purpose: a rate is read, compared and computed with as a number
    // everywhere (limits, rows, validators), exactly like the double it holds.
    constexpr SendRate(double kbps = 0.0) noexcept : mKbps(kbps) {} // NOLINT(google-explicit-constructor)
    constexpr operator double() const noexcept { return mKbps; }     // NOLINT(google-explicit-constructor)
    constexpr double kbps() const noexcept { return mKbps; }
    constexpr bool isAutomatic() const noexcept { return mKbps < 0.0; }

private:
    double mKbps;
};

// The words that mean "automatic", in the order the validator tries them.
extern const QStringList sendRateAutoKeywords;
extern const QString sendRateAutoPattern;
extern const QString sendRateBitPattern;
extern const QString sendRatePrefixPattern;

// Bits per second per unit: empty -> 10^6 (a bare number is Mbit/s), K/M/G/T by their
// first letter, anything else (B included) -> 1.
double sendRateMultiplier(const QString& unit);

// The rate in kbit/s; -1.0 for the automatic keywords; 0 for text that is no rate.
SendRate parseSendRate(const QString& text);

// Acceptable for a rate of at least 4096 bytes/s or an automatic keyword, Intermediate
// for what can still become one, Invalid otherwise.
QValidator::State validateSendRate(const QString& text);

// "%1 %2" with one decimal; style 1 long units ("Mbit/s"), any other short ("M"),
// which parseSendRate reads back. Negative rates give "auto", rates that are not
// finite "unknown".
QString formatSendRate(SendRate rate, int style);

} // namespace zv::tavrin

Q_DECLARE_METATYPE(zv::tavrin::SendRate)
