#pragma once

#include <QtGlobal>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The records of one list answer (destinations, manifests) in the order the server
// listed them, found by id. A server lists transfers, destinations and manifests in
// the order it made them, so a join that walks the transfers finds each one's record
// where it found the last one's or just after: a poll of tens of thousands of
// transfers then builds no table of ids, whose nodes and look-ups would cost more than
// reading the records. The first id the walk does not find builds that table, once per
// answer.
//
// Of records that share an id, the table finds the last one listed; the walk may find
// an earlier one (a server never lists an id twice).
template <typename Record> class PolledTable final
{
    Q_DISABLE_COPY(PolledTable)

public:
    using Id = std::string Record::*;

    PolledTable(std::vector<Record> records, Id id)
        : mRecords(std::move(records))
        , mId(id)
    {
    }
    // A move keeps the records where they are, and so the table's views of their ids.
    PolledTable(PolledTable&&) noexcept = default;
    PolledTable& operator=(PolledTable&&) noexcept = default;

    const std::vector<Record>& records() const { return mRecords; }

    // The record listed under `id`, or null. `cursor` is the walk's place, 0 at its
    // start: the record found last, which this moves to the one it finds.
    const Record* find(std::string_view id, std::size_t& cursor) const
    {
        for (std::size_t place = cursor; place < mRecords.size() && place <= cursor + 1; ++place) {
            if (mRecords[place].*mId == id) {
                cursor = place;
                return &mRecords[place];
            }
        }
        if (!mIndexed)
            buildIndex();
        const auto found = mIndex.find(id);
        if (found == mIndex.end())
            return nullptr;
        cursor = found->second;
        return &mRecords[found->second];
    }

private:
    void buildIndex() const
    {
        mIndex.reserve(mRecords.size());
        for (std::size_t place = 0; place < mRecords.size(); ++place)
            mIndex.insert_or_assign(std::string_view(mRecords[place].*mId), place);
        mIndexed = true;
    }

    std::vector<Record> mRecords;
    Id mId;
    // Place by id, made by the first find that the walk cannot serve. The table
    // belongs to the one thread that polls.
    mutable std::unordered_map<std::string_view, std::size_t> mIndex;
    mutable bool mIndexed = false;
};
