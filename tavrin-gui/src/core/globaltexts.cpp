/*
 * Turns raw values into the texts the user reads: byte sizes, names, dates, durations, tool tips
 * and licences. The licence map and the tool-tip list are each built once, on the first call that
 * needs them, and kept until the program ends; the formatting functions hold no state. Names take
 * a fixed path: listedNames has visibleName escape a name first and then shortens the result, so
 * the length limit applies to what is displayed. Values without a sensible text, such as a time of
 * zero or an unknown tool-tip id, give an empty string instead of an error.
 */
#include "globaltexts.h"

#include "apidefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

// Defined ahead of the functions that splice it in. Statics of one source file are made in the
// order they stand, but the order between files is unspecified, so static initialisers elsewhere
// must not rely on it.
const QString productName = QStringLiteral("Tavrin");
// The key code of Control on its own has no native name in Qt's key table here, so
// take the modifier's name from a sequence that holds it ("Ctrl+A" -> "Ctrl").
const QString controlKeyName = [] {
    const QString text = QKeySequence(Qt::CTRL | Qt::Key_A).toString(QKeySequence::NativeText);
    // Cuts at the last plus sign, so that just the key letter goes and the modifier's name before
    // it stays.
    return text.left(text.lastIndexOf(QLatin1Char('+')));
}();

namespace {

// Reads a whole resource file as UTF-8. A file that cannot be opened gives an empty string, which
// the caller cannot tell from an empty file.
QString resourceText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The tool tips, by id. Built on first use because they splice in productName and
// controlKeyName, which are themselves made before main.
const QStringList& toolTipTexts()
{
    // A text's position in this list is its id. Inserting or removing one in the middle renumbers
    // those behind it and changes what callers show, so new texts belong at the end, with
    // toolTipCount in the header raised to match.
    static const QStringList texts = [] {
        const QString& p = productName;
        const QString& ctrl = controlKeyName;
        // Since + binds tighter than <<, a text joined from several pieces still becomes one
        // entry. A call of arg binds tighter still and fills the marker of its own literal, not of
        // the pieces around it.
        QStringList t;
        // 0-9: main window and file browser
        t << QStringLiteral("<p>Click to display version and licensing information, and links to documentation and support.</p>")
          << QStringLiteral("<p>Opens the application settings.</p><p>From here you can configure the local ") + p
                 + QStringLiteral(" server, and setup email for notifications.</p>")
          << QStringLiteral("<p>Go back to the previous folder.</p>")
          << QStringLiteral("<p>Click a folder in the path to go straight to it.</p>")
          << QStringLiteral("<p>Click to browse the available root mounts (drives).</p>")
          << QStringLiteral("<p>Go forward to the next folder.</p>")
          << QStringLiteral("<p>Go to your home folder.</p>")
          << QStringLiteral("<p>Refresh the contents of the current folder.</p>")
          << QStringLiteral("<p>Show the rightmost folder of the path.</p>")
          << QStringLiteral("<p>Scroll the folders of the path to the left.</p>");
        // 10-14: shared links
        t << QStringLiteral("<p>Enter a brief description of the files that will be shared with this link.</p><p>After the link is created, the description can be found in the <em>Shared Links Manager</em>.</p>")
          << QStringLiteral("<p>Specifies how many times the link can be downloaded before it expires.</p>")
          << QStringLiteral("<p>Specifies how long the link remains valid. The duration is a number optionally followed by m (minutes), h (hours), d (days). If no units are specified, days are used.</p>")
          << QStringLiteral("<p>Choose a secret passphrase that will be required to download files with the link.</p>")
          << QStringLiteral("<p>The passphrase of the link, if the sender protected it with one.</p><p>Leave it empty when the link has no passphrase.</p>");
        // 15-23: editors, export and import
        t << QStringLiteral("<p>Close the editor and discard your changes.</p>")
          << QStringLiteral("<p>Revert the editor to the values last saved.</p>")
          << QStringLiteral("<p>Save the changes made in the editor.</p>")
          << QStringLiteral("<p>Include the email and network settings in the export.</p>")
          << QStringLiteral("<p>Clear the list of files to import.</p>")
          << QStringLiteral("<p>The folder into which the locations are exported.</p>")
          << QStringLiteral("<p>Write each location into a file of its own instead of one file for all of them.</p>")
          << QStringLiteral("<p>Include the location passwords in the exported files.</p><p>Anyone who can read the files can then log in to your ") + p
                 + QStringLiteral(" servers. Leave this off unless you need it.</p>")
          << QStringLiteral("<p>Choose the settings files to import.</p>");
        // 24-29: shared links panel
        t << QStringLiteral("<p>Copy the selected links to the clipboard.</p>")
          << QStringLiteral("<p>Remove the selected links from the server.</p><p>Nobody can download through them afterwards.</p>")
          << QStringLiteral("<p>This link has expired or has reached the download limit.</p>")
          << QStringLiteral("<p>This link can be used to download files.</p>")
          << QStringLiteral("<p>Fetch the shared links from the server again.</p>")
          << QStringLiteral("<p>Copy the link message to the clipboard.</p>");
        // 30-45: locations
        t << QStringLiteral("<p>The host name or IP address of the ") + p + QStringLiteral(" server.</p>")
          << QStringLiteral("<p>This is the TCP port on which API commands will be sent to this ") + p
                 + QStringLiteral(" server.</p><p>The API control port is assigned by the administrator when the ") + p
                 + QStringLiteral(" server is started.</p><p>By default, ") + p
                 + QStringLiteral(" servers use port %1 for API commands.</p>").arg(zv::tavrin::kDefaultApiPort)
          << QStringLiteral("<p>Connect to the ") + p + QStringLiteral(" server of this Location.</p>")
          << QStringLiteral("<p>Disconnect from this Location.</p>")
          << QStringLiteral("<p>Edit the settings of this Location.</p>")
          << QStringLiteral("<p>Monitor the transfers of this Location in the <em>Transfer Manager</em>.</p>")
          << QStringLiteral("<p>Run a connection test on this Location.</p><p>The test checks each step of the connection and reports where it fails.</p>")
          << QStringLiteral("<p>Add a new Location.</p><p>A Location is a ") + p + QStringLiteral(" server that you send files to or receive files from. You need its host name, API control port and your ") + p
                 + QStringLiteral(" login.</p>")
          << QStringLiteral("<p>This is the rate controller cap setting when this Location is first registered as a receiver.</p><p>This value is specified in <em>megabits per second</em> (Mbit/sec). The default is 50 Mbit/sec. At a sustained 50 Mbit/sec, a 1G (Gigabyte) file will be copied in a little under 3 minutes.</p><p>The rate may be adjusted from the <em>Transfer Manager</em> while transfers are active.</p>")
          << QStringLiteral("<p>Delete the selected Locations.</p>")
          << QStringLiteral("<p>Make a copy of this Location.</p>")
          << QStringLiteral("<p>Choose the Location to browse.</p>")
          << QStringLiteral("<p>This is the name used to identify this Location in the ") + p
                 + QStringLiteral(" application.</p><p>Each Location must have a unique name.</p>")
          << QStringLiteral("<p>The people who are notified by email when a transfer to this Location completes.</p>")
          << QStringLiteral("<p>The password of your login on this ") + p + QStringLiteral(" server.</p>")
          << QStringLiteral("<p>The user name of your login on this ") + p + QStringLiteral(" server.</p>");
        // 46-51: navigation bar and start dialog
        t << QStringLiteral("<p>Create, view and remove shared links.</p>")
          << QStringLiteral("<p>Add, edit and remove Locations.</p>")
          << QStringLiteral("<p>Click to switch to the <em>Send &amp; Receive</em> panel, where you send and receive files between ") + p
                 + QStringLiteral(" Locations.</p>")
          << QStringLiteral("<p>Monitor and control your transfers.</p>")
          << QStringLiteral("<p>Close this window and keep the list of items for later.</p>")
          << QStringLiteral("<p>Start the transfer immediately after items are dropped into a Location's file browser instead of showing the transfer preview and confirmation window.</p><p>This option can also be set from the application settings.</p><p>This behaviour can be changed on-the-fly before dropping files:</p><ul><li><b>Shift + drop items</b>: Show the transfer preview.<li><b>")
                 + ctrl + QStringLiteral(" drop items</b>: Start the transfer immediately.</ul>");
        // 52-69: settings
        t << QStringLiteral("<p>How the client logs in to the SMTP server.</p>")
          << QStringLiteral("<p>The security of the connection to the SMTP server.</p>")
          << QStringLiteral("<p>The address that notification emails are sent from.</p>")
          << QStringLiteral("<p>Lets the local ") + p + QStringLiteral(" server receive transfers from behind a firewall or router that translates addresses.</p>")
          << QStringLiteral("<p>The password of your account on the SMTP server.</p>")
          << QStringLiteral("<p>The UDP port on which the local ") + p + QStringLiteral(" server receives transfers.</p><p>Leave it at 0 to let the ") + p
                 + QStringLiteral(" server choose. Other ") + p + QStringLiteral(" servers must be able to reach this port.</p>")
          << QStringLiteral("<p>The address that replies to notification emails go to.</p>")
          << QStringLiteral("<p>The port of the SMTP server.</p>")
          << QStringLiteral("<p>The host name of the SMTP server that sends the notification emails.</p>")
          << QStringLiteral("<p>Start the transfer immediately after items are dropped into a Location's file browser instead of showing the transfer preview and confirmation window.</p><p>This behaviour can be changed on-the-fly before dropping files:</p><ul><li><b>Shift + drop items</b>: Show the transfer preview.<li><b>")
                 + ctrl + QStringLiteral(" drop items</b>: Start the transfer immediately.</ul>")
          << QStringLiteral("<p>When enabled, usage statistics will be sent to Pellorin to assist in the improvement of the product.</p><p>This data does not contain personally identifying information, and is not shared with third parties.</p>")
          << QStringLiteral("<p>Send a test email with the settings above.</p>")
          << QStringLiteral("<p>Do not read the files from disk while sending. For network tests only.</p>")
          << QStringLiteral("<p>Do not write the received files to disk. For network tests only.</p>")
          << QStringLiteral("<p>Do not write checkpoints, so interrupted transfers cannot be resumed. For tests only.</p>")
          << QStringLiteral("<p>Record the network packets of the local server for diagnosis.</p><p>This slows transfers down and uses disk space.</p>")
          << QStringLiteral("<p>Keep a log file of each session of the local server in the logs folder.</p>")
          << QStringLiteral("<p>The user name of your account on the SMTP server.</p>");
        // 70-81: transfer manager
        t << QStringLiteral("<p>Delete the selected transfers from the list.</p>")
          << QStringLiteral("<p>Download files from a shared link.</p>")
          << QStringLiteral("<p>The files of this transfer and their progress.</p>")
          << QStringLiteral("<p><b>Transferred</b>: the data delivered so far.</p><p><b>Send rate</b>: the rate the sender is sending at.</p><p><b>Throughput</b>: the rate the data arrives at.</p><p><b>Retransmit %</b>: the share of data that had to be sent again.</p>")
          << QStringLiteral("<p><b>File read</b>: the rate the sender reads files from disk.</p><p><b>Net send</b>: the rate the sender puts data on the network.</p>")
          << QStringLiteral("<p>Transfers within a single lane will be sent one at a time in priority order.</p><p>If there are active transfers in multiple lanes, then these transfers are sent simultaneously by sharing the bandwidth of the connection.</p>")
          << QStringLiteral("<p>The event log of this transfer.</p>")
          << QStringLiteral("<p>Priorites affect the queue position and potential bandwidth share of the transfer.</p><p>Valid values for priority are 0-1000, where lower values rank higher. Equal priority will share bandwidth equally.</p><p>The default priority is 100.</p>")
          << QStringLiteral("<p>Resume the selected transfers.</p>")
          << QStringLiteral("<p><em>Send Rate</em> sets the rate controller's maximum send rate cap for this transfer's server. The rate cap is subject to link speeds, and server policy.</p><p>The rate can only be changed for <em>active</em> transfers.</p><p>The rate is a number optionally followed by one of:</p><p><tt><b>b</b></tt> or <tt><b>bps&nbsp;</b></tt> &nbsp; bit/s<br/><tt><b>K</b></tt> or <tt><b>Kbps</b></tt>      &nbsp; Kbit/s<br/><tt><b>M</b></tt> or <tt><b>Mbps</b></tt>      &nbsp; Mbit/s (default)<br/><tt><b>G</b></tt> or <tt><b>Gbps</b></tt>      &nbsp; Gbit/s</p><p><i><b>auto</b></i> can also be specified. The rate will be managed automatically.<p>")
          << QStringLiteral("<p>A summary of this transfer: its status, progress, rates and time left.</p>")
          << QStringLiteral("<p>Suspend the selected transfers.</p><p>They can be resumed later.</p>");
        return t;
    }();
    return texts;
}

} // namespace

// The map is filled once, so a first call made before the resources are registered would leave the
// texts read from them blank for the rest of the run.
const QMap<QString, QString>& thirdPartyLicenses()
{
    // The Debian packages' copyright files and common licence texts are put into
    // tavrin.rc when the client is built; a component's text is its copyright file,
    // followed by the licence it is used under where that file only names it.
    static const QMap<QString, QString> licences = [] {
        // The argument is the base name of the file, not the name shown to the user:
        // debian("curl") reads :/licenses/debian/curl.txt for the entry "libcurl (SMTP client)".
        const auto debian = [](const char* component) {
            return resourceText(QStringLiteral(":/licenses/debian/%1.txt").arg(QLatin1String(component)));
        };
        const auto common = [](const char* licence) {
            return QStringLiteral("\n\n") + resourceText(QStringLiteral(":/licenses/common/%1.txt").arg(QLatin1String(licence)));
        };
        // QMap sorts by key and compares case-sensitively, so the order of the inserts has no
        // effect: "libcurl (SMTP client)" is inserted third but comes after "Roboto fonts",
        // because capitals sort before small letters.
        QMap<QString, QString> map;
        map.insert(QStringLiteral("Boost"), debian("boost"));
        map.insert(QStringLiteral("Crypto++"), debian("crypto++"));
        map.insert(QStringLiteral("libcurl (SMTP client)"), debian("curl"));
        map.insert(QStringLiteral("OpenSSL (QtNetwork)"),
                   QStringLiteral("This product includes software developed by the OpenSSL Project "
                                  "for use in the OpenSSL Toolkit (https://www.openssl.org/). "
                                  "OpenSSL 3 is licensed under the Apache License 2.0.\n\n")
                       + debian("openssl") + common("Apache-2.0"));
        map.insert(QStringLiteral("Qt"),
                   QStringLiteral("The Qt Toolkit is Copyright (C) The Qt Company Ltd. and other "
                                  "contributors. This program uses Qt under the terms of the GNU "
                                  "Lesser General Public License version 3.\n\n")
                       + debian("qt") + common("LGPL-3"));
        map.insert(QStringLiteral("RapidJSON"), debian("rapidjson"));
        map.insert(QStringLiteral("Roboto fonts"), debian("roboto") + common("Apache-2.0"));
        map.insert(QStringLiteral("zlib"), debian("zlib"));
        return map;
    }();
    return licences;
}

// The unit is the whole part of the base-1024 logarithm. For 1536 bytes and one decimal the
// logarithm is about 1.06, so the index is 1, the value 1536 / 1024 = 1.5 and the text "1.5 K".
QString formatByteSize(uint64_t bytes, int decimals)
{
    static const char* const units[] = {"B", "K", "M", "G", "T", "P", "E", "Z", "Y"};
    int index = 0;
    // The logarithm of zero is minus infinity, which cannot be converted to int. Zero therefore
    // keeps index 0 and shows as "0 B".
    if (bytes > 0) {
        index = static_cast<int>(std::log(static_cast<double>(bytes)) / std::log(1024.0));
        // The table has nine units, so 8 is its last valid index. The largest uint64_t is about 16
        // E, which is index 6.
        if (index > 8)
            index = 8;
    }
    const double value = static_cast<double>(bytes) / std::pow(1024.0, index);
    return QStringLiteral("%1 %2")
        .arg(value, 0, 'f', index == 0 ? 0 : decimals)
        .arg(QLatin1String(units[index]));
}

namespace {

// Characters a name cannot be shown with as they are: nothing visible, or something
// that looks like another character or rearranges its neighbours.
bool isHiddenInName(char32_t code)
{
    // U+0020 is itself in the category Separator_Space, so it has to be let through before the
    // switch, or names with ordinary spaces would be escaped.
    if (code == U' ')
        return false;
    switch (QChar::category(code)) {
    case QChar::Other_Control: // C0/C1 controls
    case QChar::Other_Format: // bidirectional controls, zero-width characters, soft hyphen
    // visibleName joins valid pairs into one code point before asking, so a surrogate that arrives
    // here has no partner.
    case QChar::Other_Surrogate: // a lone half of a pair
    // What counts as unassigned depends on the Unicode tables of the Qt in use: a character newer
    // than those tables is escaped, although a font may be able to draw it.
    case QChar::Other_NotAssigned:
    case QChar::Other_PrivateUse:
    case QChar::Separator_Space: // no-break and other-width spaces
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default:
        // Blank or invisible despite their categories (filler letters, variation
        // selectors, the Braille blank).
        return code == 0x115F || code == 0x1160 || code == 0x3164 || code == 0xFFA0 || code == 0x2800
            || (code >= 0xFE00 && code <= 0xFE0F) || (code >= 0xE0100 && code <= 0xE01EF) || code == 0x034F;
    }
}

void appendEscape(QString& out, char32_t code)
{
    const bool wide = code > 0xFFFF;
    out += wide ? QStringLiteral("\\U") : QStringLiteral("\\u");
    // The capitals are made from the digits alone. The prefix is already in the output, and its
    // letter must keep its case because it tells the two widths apart.
    out += QString::number(static_cast<uint>(code), 16).toUpper().rightJustified(wide ? 8 : 4, QLatin1Char('0'));
}

} // namespace

// Works in two passes: a quick test for names that need no change, then a walk by code point that
// copies, doubles or escapes. The result can be longer than the name and is meant for display, not
// for opening the file.
QString visibleName(const QString& name)
{
    // Looks at single UTF-16 units, so it cannot judge a surrogate pair. A name with an emoji
    // therefore takes the slow path, even though it comes out unchanged.
    const auto plain = [](QChar c) { return c != QLatin1Char('\\') && !c.isSurrogate() && !isHiddenInName(c.unicode()); };
    // Most names hold nothing to show differently: they are returned as they are.
    if (std::all_of(name.begin(), name.end(), plain))
        return name;
    QString out;
    out.reserve(name.size() + 16);
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        char32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, name.at(i + 1));
            if (!isHiddenInName(code)) {
                // A visible pair is copied as its two original units; the increment in the next
                // line steps over the low half.
                out += c;
                out += name.at(++i);
                continue;
            }
            // A hidden pair is written as one escape, so its low half is skipped here too.
            // Otherwise the next round would take it for a lone surrogate and escape it a second
            // time.
            ++i;
        }
        if (code == U'\\')
            out += QStringLiteral("\\\\");
        else if (isHiddenInName(code))
            appendEscape(out, code);
        else
            out += c;
    }
    return out;
}

namespace {

// `name` with its middle replaced by an ellipsis when it is longer than `length`,
// never cutting a surrogate pair.
QString shortened(const QString& name, int length)
{
    if (name.size() <= length)
        return name;
    // The ellipsis takes one place and the rest is split between both ends. For 100 characters and
    // a length of 80, head is 40 and tail is 100 - 39 = 61, which gives 40 + 1 + 39 = 80. The
    // length must be at least 3, or tail would lie past the last character.
    int head = length / 2;
    int tail = name.size() - (length - head - 1);
    // A low surrogate at head means that its high half would be the last unit kept on the left, so
    // that half is dropped as well. The same test at tail drops a low half whose partner was cut.
    // Both steps shorten the result, so the limit still holds.
    if (name.at(head).isLowSurrogate())
        --head;
    if (name.at(tail).isLowSurrogate())
        ++tail;
    return name.left(head) + QChar(0x2026) + name.mid(tail);
}

} // namespace

QString listedNames(const QStringList& names, int total)
{
    QStringList quoted;
    // Counts the names that are written out. Each is escaped before it is shortened: 80 control
    // characters grow to 480 characters as escapes, and shortening first would let them through at
    // that length.
    const int listed = std::min(names.size(), kListedNames);
    for (int i = 0; i < listed; ++i)
        quoted << QStringLiteral("'%1'").arg(shortened(visibleName(names.at(i)), kMaxListedNameLength));
    // A total below the number of names has no effect. Five names with the default total of 0
    // leave 5 - 3 = 2 unlisted; three names with a total of 6 leave 3.
    const int more = std::max(names.size(), total) - listed;
    if (more == 0)
        return quoted.join(QStringLiteral(", "));
    return QCoreApplication::translate("listedNames", "%1 and %2 more").arg(quoted.join(QStringLiteral(", "))).arg(more);
}

QString formatDateTime(int64_t seconds)
{
    // Asks the system locale for the pattern on each call, not the default QLocale that the
    // application may have set.
    return formatDateTime(seconds, QLocale::system().dateTimeFormat(QLocale::ShortFormat));
}

QString formatDateTime(int64_t seconds, const QString& format)
{
    // Zero stands for no time here, so the first second of 1970 (UTC) cannot be shown.
    if (seconds <= 0)
        return QString();
    // The conversion counts in milliseconds, which a server's far-off time overflows.
    constexpr int64_t kLastShownSecond = 253402300799; // 9999-12-31 23:59:59 UTC
    // The limit has to be applied before the conversion: times 1000 it is about 2.5e14, far inside
    // the range of int64_t. The count is in UTC, and Qt::LocalTime turns it into the user's zone.
    return QDateTime::fromSecsSinceEpoch(std::min(seconds, kLastShownSecond), Qt::LocalTime).toString(format);
}

// Splits one rounded number of seconds into its fields, so that a carry reaches the minutes and
// hours. With two decimals, 59996 ms is 59.996 s, rounds to 60.00 and gives "0:01:00.00".
QString formatDuration(int64_t milliseconds, int decimals, const QString& negativeText)
{
    if (milliseconds < 0)
        return negativeText;
    // Round the whole value first: rounding only the fraction would show 59.996 s as
    // "0:00:59.00", a second short.
    const int places = decimals > 0 ? decimals : 0;
    const double seconds = static_cast<double>(milliseconds) / 1000.0;
    const double scale = std::pow(10.0, places);
    // Without decimals nothing is rounded and the floor below cuts the fraction off: 59996 ms then
    // shows as "0:00:59".
    double rounded = places > 0 ? std::round(seconds * scale) / scale : seconds;
    const int64_t whole = static_cast<int64_t>(std::floor(rounded));
    // Hours are not wrapped into days: 90000000 ms is 25 hours and shows as "25:00:00".
    QString text = QStringLiteral("%1:%2:%3")
                       .arg(whole / 3600)
                       .arg((whole / 60) % 60, 2, 10, QLatin1Char('0'))
                       .arg(whole % 60, 2, 10, QLatin1Char('0'));
    if (places > 0) {
        // QString::number uses the C locale, so the separator is a full stop whatever the user's
        // settings, and the search in the next line finds it. For 61.25 s the fraction is "0.25",
        // and ".25" is appended after the seconds.
        const QString fraction = QString::number(rounded - static_cast<double>(whole), 'f', places);
        text += fraction.mid(fraction.indexOf(QLatin1Char('.')));
    }
    return text;
}

QString toolTipText(int id, const QKeySequence& key, const QKeySequence& altKey)
{
    const QStringList& texts = toolTipTexts();
    // An id outside the list gives an empty text rather than a failed access; the key paragraph
    // below is still added to it.
    QString text = (id >= 0 && id < texts.size()) ? texts.at(id) : QString();
    // altKey counts only together with key: if key is empty, altKey is ignored.
    if (!key.isEmpty()) {
        // With F5 and Ctrl+R this adds "keys: F5, Ctrl+R", with F5 alone "key: F5". The three
        // markers are filled in one call, so a percent sign in a key's text is not taken for
        // another marker.
        text += QStringLiteral("<p>key%1: %2%3</p>")
                    .arg(altKey.isEmpty() ? QString() : QStringLiteral("s"),
                         key.toString(QKeySequence::NativeText),
                         altKey.isEmpty() ? QString()
                                          : QStringLiteral(", %1").arg(altKey.toString(QKeySequence::NativeText)));
    }
    return text;
}
