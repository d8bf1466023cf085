/*
 * Parses the text as a URL and accepts it only if scheme, kind and token all fit.
 */
#include "sharedlinkvalidator.h"

#include "core/tavrinurl.h"

SharedLinkValidator::SharedLinkValidator(QObject* parent)
    : Validator(parent)
{
}

QValidator::State SharedLinkValidator::validate(QString& input, int&) const
{
    if (input.isEmpty())
        return Intermediate;
    const TavrinUrl url(input, QUrl::TolerantMode);
    // Kind and token are looked at only once this holds.
    const bool ours = url.isValid() && url.scheme() == QLatin1String("tavrin");
    if (ours && url.kind() == TavrinUrl::Download && url.hasValidToken()) {
        emitAccepted();
        return Acceptable;
    }
    if (ours && url.kind() == TavrinUrl::Connect)
        emitRejected(tr("This is not a download link."));
    else
        emitRejected(tr("The shared link format is not valid."));
    // Refused text stays Intermediate, so it can still be completed or corrected.
    return Intermediate;
}
