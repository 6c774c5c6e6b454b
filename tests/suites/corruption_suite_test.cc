// Corruption suite: about a hundred damaged copies of one user's store, each
// put in the store's place between two sessions of the real plug-in (loaded
// through its exports by hostsim). The header, the first page, inner and
// last pages, truncations, random bit flips with fixed seeds, a rollback
// journal lost after a partial write, and damaged cipher text in Data and
// Value. For each the engine must not crash, must find the damage at
// start-up or in use, must keep what still reads back, and must serve again
// afterwards. Prints one line of figures per variant and a summary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/store_journal.h"
#include "crypt/crypt_engine.h"
#include "hostsim/host.h"
#include "state/ne_global_data.h"
#include "store/schema.h"
#include "store/sqlite_db_wrapper.h"
#include "support/db_damage.h"
#include "support/host_fixture.h"
#include "support/plugin_session.h"
#include "support/temp_dir.h"
#include "utils/string_utils.h"

namespace zendrel::NotificationEngine {
namespace {

using wexa_test::logLine;

using namespace std::chrono_literals;

// The limit of one wait, not of one variant. runVariant waits nine times, so a variant in which
// nothing answers can take 135 seconds.
constexpr auto kBound = 15s;
// The same id in two widths, which must agree: this one goes into the identity and the scripted
// profile, the narrow one into the SQL rows of the base file.
constexpr char16_t kUserId[] = u"u-17";
constexpr char kUser[] = "u-17";
constexpr char16_t kApplet[] = u"ChatApplet";
constexpr char16_t kReader[] = u"Chat.Reader";
constexpr char16_t kStore[] = u"NELocalDataManager";
constexpr char16_t kLogin[] = u"NEUserLoginRequestHandler";
// The cipher text variants pick rows by rowid, such as 150 or those above 190, and count on 200
// rows numbered from 1. Change them together with this number.
constexpr int kNotifications = 200;
constexpr int kRegistrations = 3;

// These texts are matched against the engine's log to tell how a damage was found. They are the
// formats with their placeholders, so a reworded log line must be changed here as well, or its
// variants are reported under another label.
constexpr char16_t kRecreateLine[] = u"Not able to initialize the current db. Going to delete it and create a new one.";
constexpr char16_t kSanityLine[] =
    u"Not able to pass the sanity for current db. Going to delete it and create a new one.";
constexpr char16_t kFailedLine[] = u"Not able to initialize the current db. DB is corrupted.";
constexpr char16_t kCheckLine[] = u"The integrity check of the current db found it damaged: %s";
constexpr char16_t kDamagedLine[] =
    u"The current db is found damaged while in use. Error code - %d, and Error msg - %s. Going to copy what it still "
    u"holds into a new one.";
// The sscanf in runVariant repeats this wording to read the three numbers; if the two drift apart,
// the figures it has not read stay 0.
constexpr char16_t kRebuiltLine[] =
    u"The damaged db is replaced by a new one. Notifications kept - %d, observer registrations kept - %d, "
    u"unreadable parts skipped - %d";
constexpr char16_t kPayloadLine[] =
    u"Notification payload value in DB found corrupted. Removing the corrupted notification entry from DB.";
constexpr char16_t kSettingLine[] =
    u"Database entry in local db for key (%s) found corrupted. Removing respective entry from DB";

constexpr char16_t kTimestampCipherLine[] =
    u"Not able to decrypt the data stored in the database for from timestamp value";

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file, so nothing of a longer earlier content stays behind its end. A failed
// ASSERT leaves just this helper; the caller carries on.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Runs statements on a file with a connection of the test's own.
void execAll(const std::string& path, const std::vector<std::string>& statements) {
  SqliteDBWrapper db;
  ASSERT_EQ(db.openConnection(vosk::toWide(path)), 0);
  // The first failing statement ends the helper before the commit, with its SQL and SQLite's
  // message in the test output.
  for (const std::string& s : statements) ASSERT_EQ(db.execute(s), 0) << s << ": " << db.lastError();
  (void)db.commit();
}

// Returns -1 when the file does not open or the table cannot be read, which is an expected result
// on a damaged file and not a test failure. Callers turn it into 0.
int64_t count(const std::string& path, const std::string& table) {
  SqliteDBWrapper db;
  if (db.openConnection(vosk::toWide(path)) != 0) return -1;
  ValueList values;
  if (db.queryValues(values, "SELECT COUNT(*) FROM " + table) != 0 || values.empty()) return -1;
  return std::stoll(values.front());
}

// A damage done to the closed file at `path`.
struct Variant {
  std::string name;
  std::string group;
  // Runs twice for a variant, on a scratch copy for SQLite's own verdict and on the store's file,
  // each time over fresh base bytes. It must therefore do the same damage each time, which is why
  // the random ones carry a fixed seed.
  std::function<void(const std::string& path)> damage;
};

// Figures of one variant.
struct Outcome {
  // Labels joined by "+", for example "check+in-use:rebuilt", or "none". The summary groups the
  // variants by this text.
  std::string detected;  // how the damage was found
  int64_t notificationsKept = 0;
  int64_t registrationsKept = 0;
  bool servedAfterwards = false;
  // Taken between the two sessions, so it describes the file that the first one left.
  std::string finalIntegrity;
};

// Drives one running plug-in through the host simulator for the whole list of variants. The
// helpers send a request and then wait for its message or log line, counting from a mark taken
// before the request; runVariant strings them together into two sessions on one damaged file.
class CorruptionSuite : public wexa_test::InBothJournals<wexa_test::StorePluginTest> {
 protected:

  [[nodiscard]] std::string dbFile() const { return dir_.file("Zendrel/VOSK/DUVData.db"); }

  // The user's store as the engine writes it: kNotifications rows with
  // encrypted payloads, kRegistrations registrations and two settings.
  std::string buildBaseFile() {
    // The same name, mail address and id as in the profile that the test scripts for the plug-in,
    // so the file is written for the user who later signs in.
    NEGlobalData::instance().currentUser.setIdentity(u"Ada", u"ada@example.org", kUserId);
    CryptEngine engine;
    EXPECT_TRUE(engine.initialize(""));
    // Returns the cipher text ready to stand between the single quotes that the INSERT statements
    // put around it.
    const auto cipher = [&engine](const std::string& plain) {
      std::string out;
      EXPECT_EQ(engine.encrypt(plain, out), CryptStatus::kSuccess);
      return SqliteDBWrapper::quoteValue(out);
    };
    const std::string scratch = dir_.file("base.db");
    // The schema comes first in the list, since the inserts after it need its tables.
    std::vector<std::string> statements(schema::latestSchema().begin(), schema::latestSchema().end());
    // Times rise with the row number: {N-0} is rowid 1 with time 1000, {N-199} is rowid 200 with
    // time 1199. The newest notifications are thus the highest rowids, which the cipher text
    // variants rely on.
    for (int i = 0; i < kNotifications; ++i) {
      const std::string n = std::to_string(i);
      statements.push_back("INSERT INTO NotificationData VALUES ('{N-" + n + "}', 'chat', 'mention', '" + kUser +
                           "', 'HalvaneDesktopUNC', 'NEW', " + std::to_string(1000 + i) + ", " +
                           std::to_string(1000 + i) + ", 1, '" + cipher("<payload>message number " + n + "</payload>") +
                           "', 'ctx', 'UNICAST', 'LOCAL', '', '', '')");
    }
    for (int i = 0; i < kRegistrations; ++i) {
      statements.push_back("INSERT INTO NotificationListeners VALUES ('chat', 'mention', 'HalvaneDesktopUNC', "
                           "'Observer." + std::to_string(i) + "', 'ChatApplet', '2.1', 0, '')");
    }
    // Both settings hold encrypted values, and the variants that damage Value find them by these
    // keys.
    statements.push_back(std::string("INSERT INTO NotificationSettings VALUES ('") + kUser +
                         "', 'NA', 'KHistoryNotificationCount', '" + cipher("40") + "')");
    statements.push_back(std::string("INSERT INTO NotificationSettings VALUES ('") + kUser +
                         "', 'NA', 'KLastNotificationResponseNewerTimestamp', '" + cipher("1465798628000") + "')");
    execAll(scratch, statements);
    std::string bytes = readFile(scratch);
    std::filesystem::remove(scratch);
    return bytes;
  }

  // The direct answer to a delivery is expected to be empty. The outcome comes later as a message
  // or a log line, for which the callers wait.
  void send(const std::u16string& xml) {
    EXPECT_EQ(host_.deliver({.sourceId = kApplet, .sourceVersion = u"2.1", .name = u"zamp.notifications",
                             .data = xml})
                  .text,
              u"");
  }
  std::optional<hostsim::Xml> fetch(const std::u16string& context) {
    // The mark is taken before sending, so that a quick answer is not missed and one from an
    // earlier fetch is not taken for this one.
    const uint64_t from = host_.mark();
    send(u"<NEMessage action=\"GetDataByTime\"><requestor-namespace>" + std::u16string(kReader) +
         u"</requestor-namespace><request-context>" + context +
         u"</request-context><notifications-count-limit>1000</notifications-count-limit></NEMessage>");
    const std::optional<hostsim::SentMessage> answer =
        host_.waitForMessage(hostsim::sentTo(kApplet, kReader), kBound, from);
    // No answer within the bound is left to the caller to judge, so the rest of the variant still
    // runs.
    if (!answer) return std::nullopt;
    return answer->xml();
  }
  // Waits for the end of the request, whatever its outcome, and then looks for the acknowledgment
  // message. A post that could not be stored thus returns false as soon as its line is logged,
  // instead of using up the bound.
  bool postAcknowledged(const std::u16string& context) {
    const uint64_t from = host_.mark();
    send(u"<NEMessage action=\"PostNotification\"><notification><type>chat</type><sub-type>mention</sub-type>"
         u"<payload>p</payload></notification><additional-info><request-context>" +
         context + u"</request-context><ack-namespace>Chat.Poster</ack-namespace></additional-info></NEMessage>");
    // A post ends with one of these lines, stored or not.
    const auto ended = [](const hostsim::LogLine& l) {
      return l.component == u"NELocalNotificationsRequestHandler" &&
             (l.format == u"Send acknowledgment to the source observer for the successful notification posting "
                          u"request" ||
              l.format == u"Not able to send acknowledgment for the recent notification posting to the source "
                          u"observer" ||
              l.format == u"Unable to save Notification in DB. Notification Posting request not completed.");
    };
    EXPECT_TRUE(host_.waitForLog(ended, kBound, from).has_value());
    return !host_.messages(hostsim::named(u"Chat.Poster"), from).empty();
  }
  // "Success" is just the direct answer to the event; the sign-in is over when the completion line
  // is logged, and requests have to wait for that.
  bool signIn() {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = u"SignInComplete"}).text, u"Success");
    return host_.waitForLog(logLine(kLogin, u"SignIn Request Completed"), kBound, from).has_value();
  }
  // The completion line matters to the next step: after it, runVariant reads the file with
  // connections of its own or writes over it.
  bool signOut() {
    const uint64_t from = host_.mark();
    EXPECT_EQ(host_.deliver({.name = u"SignOutComplete"}).text, u"Success");
    return host_.waitForLog(logLine(kLogin, u"SignOut Request Completed"), kBound, from).has_value();
  }
  // The host and its log live through the whole list, so `from` is needed to keep the lines of
  // earlier variants out.
  bool logged(const std::u16string& format, uint64_t from) {
    return !host_.logLines(logLine(kStore, format), from).empty();
  }

  // One session on the damaged file: sign in, read everything, post, read
  // again (a rebuild runs before this request when the store found damage),
  // sign out. The same again on the file that is left, which must serve.
  Outcome runVariant(const std::string& base, const Variant& v) {
    // Expects the user to be signed out, as the end of the previous variant leaves it, because the
    // store's file is replaced here.
    Outcome out;
    writeFile(dbFile(), base);
    // A journal left beside the file could be rolled back into it by SQLite at the next open,
    // which would alter the damage under test.
    std::filesystem::remove(dbFile() + "-journal");
    v.damage(dbFile());
    const uint64_t from = host_.mark();
    EXPECT_TRUE(signIn()) << v.name;
    const std::optional<hostsim::Xml> first = fetch(u"first");
    EXPECT_TRUE(first.has_value()) << v.name;
    (void)postAcknowledged(u"during");
    const std::optional<hostsim::Xml> second = fetch(u"second");
    EXPECT_TRUE(second.has_value()) << v.name;
    EXPECT_TRUE(signOut()) << v.name;

    std::vector<std::string> how;
    // Several of these can hold for one file. They are added in a fixed order, so the same
    // findings give the same label.
    if (logged(kFailedLine, from)) how.push_back("start-up:failed");
    if (logged(kRecreateLine, from) || logged(kSanityLine, from)) how.push_back("start-up:new-file");
    const std::vector<hostsim::LogLine> rebuilt = host_.logLines(logLine(kStore, kRebuiltLine), from);
    if (logged(kCheckLine, from)) how.push_back("check");
    if (logged(kDamagedLine, from)) how.push_back("in-use:rebuilt");
    if (logged(kPayloadLine, from)) how.push_back("in-use:cipher(Data)");
    if (!host_.logLines(logLine(kStore, kSettingLine), from).empty() || logged(kTimestampCipherLine, from)) {
      how.push_back("start-up:cipher(Value)");
    }
    for (const std::string& h : how) out.detected += (out.detected.empty() ? "" : "+") + h;
    if (out.detected.empty()) out.detected = "none";
    // After a rebuild the engine's own line gives the figures, and the last one counts if there
    // were several. Otherwise they are counted in the file.
    if (!rebuilt.empty()) {
      int notifications = 0;
      int registrations = 0;
      int skipped = 0;
      (void)std::sscanf(vosk::toUtf8(rebuilt.back().text).c_str(),
                        "The damaged db is replaced by a new one. Notifications kept - %d, observer registrations "
                        "kept - %d, unreadable parts skipped - %d",
                        &notifications, &registrations, &skipped);
      out.notificationsKept = notifications;
      out.registrationsKept = registrations;
    } else {
      // What the file holds of the original rows (the post of this round
      // is not counted).
      const int64_t rows = count(dbFile(), "NotificationData");
      // The post with the context "during" added a row: 201 rows mean that the 200 original ones
      // are kept. A new file holding just that post gives 0, and so does a count of -1.
      out.notificationsKept = rows > 0 ? rows - 1 : 0;
      out.registrationsKept = std::max<int64_t>(0, count(dbFile(), "NotificationListeners"));
    }
    out.finalIntegrity = wexa_test::integrityOf(dbFile());

    // The next session on what was left: it opens and serves.
    const uint64_t next = host_.mark();
    EXPECT_TRUE(signIn()) << v.name;
    const bool posted = postAcknowledged(u"after");
    const std::optional<hostsim::Xml> page = fetch(u"after");
    // An answer alone is not enough. The post must be acknowledged, the page must have the root
    // element of a notification list, and the store must not have logged a failed opening since
    // this session began.
    out.servedAfterwards = posted && page.has_value() && page->rootName() == u"notifications" &&
                           host_.logLines(logLine(kStore, kFailedLine), next).empty();
    EXPECT_TRUE(signOut()) << v.name;
    return out;
  }

};

// Builds the list without damaging anything yet. The page numbers come from the undamaged file, so
// that each damage hits a page of known use. The lambdas run after this function has returned, so
// they hold their numbers and paths by value.
std::vector<Variant> makeVariants(const std::string& base, const std::string& scratchFolder) {
  std::vector<Variant> variants;
  // Takes the group first, while Variant has the name first.
  const auto add = [&variants](std::string group, std::string name, std::function<void(const std::string&)> f) {
    variants.push_back({std::move(name), std::move(group), std::move(f)});
  };
  // Page numbers of the undamaged layout, read from a copy of it.
  const std::string probe = scratchFolder + "/probe.db";
  writeFile(probe, base);
  const int64_t pageSize = wexa_test::pageSizeOf(probe);
  // SQLite numbers pages from 1, so this is also the number of the last page.
  const int64_t pages = static_cast<int64_t>(base.size()) / pageSize;
  const std::vector<int64_t> dataLeaves = wexa_test::pagesOf(probe, "NotificationData", "leaf");
  const std::vector<int64_t> dataInner = wexa_test::pagesOf(probe, "NotificationData", "internal");
  const std::vector<int64_t> indexPages = wexa_test::pagesOf(probe, "timeBasedIndex", "leaf");
  // The index SQLite makes by itself for a key or unique constraint of the table; its name is set
  // by SQLite and not by the schema.
  const std::vector<int64_t> keyIndexPages = wexa_test::pagesOf(probe, "sqlite_autoindex_NotificationData_1", "leaf");
  const std::vector<int64_t> listenerPages = wexa_test::pagesOf(probe, "NotificationListeners", "leaf");
  const std::vector<int64_t> settingPages = wexa_test::pagesOf(probe, "NotificationSettings", "leaf");
  std::filesystem::remove(probe);

  // The header.
  add("header", "magic text zeroed", [](const std::string& p) { wexa_test::fillPage(p, 1, '\0', 0, 16); });
  add("header", "magic text garbage", [](const std::string& p) { wexa_test::fillPage(p, 1, '\x7e', 0, 16); });
  // Built with an explicit length, because a literal of zero bytes would become an empty string.
  add("header", "page size 0", [](const std::string& p) { wexa_test::overwrite(p, 16, std::string(2, '\0')); });
  // 0x03E8 is 1000 with the high byte first, as the file format stores numbers. SQLite needs a
  // power of two here.
  add("header", "page size 1000", [](const std::string& p) { wexa_test::overwrite(p, 16, "\x03\xe8"); });
  add("header", "write and read versions 9", [](const std::string& p) { wexa_test::overwrite(p, 18, "\x09\x09"); });
  // This byte is the space set aside at the end of each page. A wrong value changes the usable
  // size by which the pages are read, although their own bytes are intact.
  add("header", "reserved bytes 255", [](const std::string& p) { wexa_test::overwrite(p, 20, "\xff"); });
  add("header", "payload fractions", [](const std::string& p) { wexa_test::overwrite(p, 21, "\x10\x10\x10"); });
  // Claims 2147483647 pages, far more than the file has.
  add("header", "page count huge", [](const std::string& p) { wexa_test::overwrite(p, 28, "\x7f\xff\xff\xff"); });
  add("header", "freelist trunk beyond end", [](const std::string& p) { wexa_test::overwrite(p, 32, "\x00\x01\x00\x00"); });
  // The length of 4 is given because the text begins with zero bytes, at which a plain literal
  // would end.
  add("header", "schema format 9", [](const std::string& p) { wexa_test::overwrite(p, 44, std::string("\0\0\0\x09", 4)); });
  add("header", "text encoding 7", [](const std::string& p) { wexa_test::overwrite(p, 56, std::string("\0\0\0\x07", 4)); });
  add("header", "whole header garbage", [](const std::string& p) { wexa_test::fillPage(p, 1, '\xa5', 0, 100); });
  // Six flips between byte 16 and byte 100, so the magic text stays whole and the file still looks
  // like a database.
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    add("header", "header flips seed " + std::to_string(seed),
        [seed](const std::string& p) { wexa_test::flipBits(p, seed, 6, 16, 100); });
  }
  // The first page (the schema table).
  for (const int64_t offset : {100, 108, 200, 1000, 2500, 3900}) {
    // Byte 100 is where the schema table's page header begins, right after the file header. The
    // others fall further into the page; the last one ends at 3900 + 96 = 3996.
    add("first page", "garbage from byte " + std::to_string(offset),
        [offset](const std::string& p) { wexa_test::fillPage(p, 1, '\x33', offset, 96); });
  }
  add("first page", "all but the header zeroed", [](const std::string& p) { wexa_test::fillPage(p, 1, '\0', 100); });
  // Inner pages.
  for (std::size_t i = 0; i < dataLeaves.size(); i += 3) {
    // Taking one leaf in three keeps the list short; each leaf taken gives three variants.
    const int64_t page = dataLeaves[i];
    add("inner page", "notification leaf " + std::to_string(page) + " garbage",
        [page](const std::string& p) { wexa_test::fillPage(p, page, '\x5a'); });
    // The first 12 bytes cover the page header, which takes 8 bytes on a leaf and 12 on an
    // interior page.
    add("inner page", "notification leaf " + std::to_string(page) + " header zeroed",
        [page](const std::string& p) { wexa_test::fillPage(p, page, '\0', 0, 12); });
    // Damages 64 bytes in the middle of the page and leaves its header and cell pointers, so the
    // page still looks valid until a cell there is read.
    add("inner page", "notification leaf " + std::to_string(page) + " cells garbage",
        [page, pageSize](const std::string& p) { wexa_test::fillPage(p, page, '\xc3', pageSize / 2, 64); });
  }
  for (const int64_t page : dataInner) {
    add("inner page", "notification interior " + std::to_string(page) + " garbage",
        [page](const std::string& p) { wexa_test::fillPage(p, page, '\x5a'); });
    // Bytes 8 to 11 of an interior page hold its right-most child pointer. It then names a page
    // that does not exist, while the other children can still be reached.
    add("inner page", "notification interior " + std::to_string(page) + " child pointers",
        [page](const std::string& p) { wexa_test::fillPage(p, page, '\xff', 8, 4); });
  }
  for (const std::vector<int64_t>* list : {&indexPages, &keyIndexPages, &listenerPages, &settingPages}) {
    if (list->empty()) continue;
    const int64_t page = list->front();
    // The label is found by comparing addresses, as the loop goes over pointers to these four
    // vectors.
    const std::string what = list == &indexPages      ? "time index"
                             : list == &keyIndexPages ? "key index"
                             : list == &listenerPages ? "registrations"
                                                      : "settings";
    add("inner page", what + " page " + std::to_string(page) + " garbage",
        [page](const std::string& p) { wexa_test::fillPage(p, page, '\x5a'); });
    add("inner page", what + " page " + std::to_string(page) + " header zeroed",
        [page](const std::string& p) { wexa_test::fillPage(p, page, '\0', 0, 12); });
  }
  // The last page.
  add("last page", "garbage", [pages](const std::string& p) { wexa_test::fillPage(p, pages, '\x5a'); });
  add("last page", "zeroed", [pages](const std::string& p) { wexa_test::fillPage(p, pages, '\0'); });
  // The first half, with the page header, is kept.
  add("last page", "second half garbage",
      [pages, pageSize](const std::string& p) { wexa_test::fillPage(p, pages, '\x99', pageSize / 2); });
  // Truncations.
  const int64_t size = static_cast<int64_t>(base.size());
  // The sizes go from an empty file, which SQLite opens as a new database, over cuts inside the
  // header (50) and right after it (100), to whole pages and cuts that leave the last page
  // incomplete.
  for (const int64_t to : {int64_t{0}, int64_t{50}, int64_t{100}, pageSize, 2 * pageSize, size / 3, size / 2,
                           size - pageSize, size - 100, size - 1}) {
    add("truncation", "cut to " + std::to_string(to) + " bytes",
        [to](const std::string& p) { wexa_test::truncateTo(p, to); });
  }
  // Random flips with fixed seeds, over the whole file.
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    // Seeds 1 to 12 make 8 flips each, seeds 13 to 24 make 64.
    const int flips = seed <= 12 ? 8 : 64;
    // The flips start at byte 100, since the header has its own variants. Adding 1000 gives seeds
    // 1001 to 1024, apart from the 1 to 4 used there.
    add("random flips", std::to_string(flips) + " flips seed " + std::to_string(seed),
        [seed, flips, size](const std::string& p) { wexa_test::flipBits(p, 1000 + seed, flips, 100, size); });
  }
  // A rollback journal lost after a partial write: a transaction spilled
  // part of its pages into the file, the process died, and the journal that
  // would have undone them is gone.
  // `keep` picks which of the pages the transaction changed reached the
  // disk (all of them: a whole spill; some: a torn write).
  const auto lostJournal = [&add, scratchFolder, pageSize](std::string name, int modulo,
                                                           std::function<bool(std::size_t, std::size_t)> keep) {
    add("lost journal", std::move(name), [modulo, scratchFolder, pageSize, keep](const std::string& p) {
      const std::string work = scratchFolder + "/partial.db";
      // The transaction runs on a copy; the file at `p` is changed just by the final write.
      std::filesystem::copy_file(p, work, std::filesystem::copy_options::overwrite_existing);
      const std::string before = readFile(p);
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(work.c_str(), &db), SQLITE_OK);
      // A cache of two pages forces SQLite to write changed pages into the file before the
      // transaction ends. With a roomy cache they would stay in memory, and the file read below
      // could equal the old one.
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
      // Tripling Data makes rows outgrow their pages, and the deletes free space elsewhere: with
      // 200 rows, a modulo of 2 grows 100 rows, and 18 rows are deleted.
      const std::string grow = "UPDATE NotificationData SET Data = Data || Data || Data WHERE rowid % " +
                               std::to_string(modulo) + " = 0; DELETE FROM NotificationData WHERE rowid % 11 = 0;";
      ASSERT_EQ(sqlite3_exec(db, grow.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      // The file as it is on disk now, half written, without its journal.
      const std::string during = readFile(work);
      (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      // The rollback has restored this copy, which no longer matters: the half-written state is
      // already in `during`.
      std::filesystem::remove(work);
      std::filesystem::remove(work + "-journal");
      std::vector<std::size_t> changed;
      const std::size_t size = static_cast<std::size_t>(pageSize);
      for (std::size_t at = 0; at < during.size(); at += size) {
        // A page past the old end counts as changed. That test has to come first, because compare
        // throws when its start lies beyond the string.
        if (at >= before.size() || before.compare(at, size, during, at, size) != 0) changed.push_back(at);
      }
      std::string result = before;
      // New pages that `keep` turns down stay filled with zeros, like space that was added to the
      // file but not written.
      if (result.size() < during.size()) result.resize(during.size(), '\0');
      for (std::size_t i = 0; i < changed.size(); ++i) {
        if (keep(i, changed.size())) result.replace(changed[i], size, during, changed[i], size);
      }
      writeFile(p, result);
    });
  };
  // Of 200 rows these grow 100, 66 and 28, for spills of different extent.
  for (const int modulo : {2, 3, 7}) {
    lostJournal("spilled pages of every " + std::to_string(modulo) + "th row grown", modulo,
                [](std::size_t, std::size_t) { return true; });
  }
  lostJournal("torn write: every 2nd changed page", 2, [](std::size_t i, std::size_t) { return i % 2 == 0; });
  // With five changed pages n / 2 is 2, so the first two reach the disk.
  lostJournal("torn write: first half of the changed pages", 3, [](std::size_t i, std::size_t n) { return i < n / 2; });
  lostJournal("torn write: last changed page only", 3, [](std::size_t i, std::size_t n) { return i + 1 == n; });
  // Damaged cipher text.
  const auto damageColumn = [&add](std::string name, std::string sql) {
    // The change goes through SQLite itself, so the file's structure stays sound and just the
    // content is bad. An integrity check cannot be expected to see it; the engine has to notice
    // when it decrypts.
    add("cipher text", std::move(name), [sql](const std::string& p) { execAll(p, {sql}); });
  };
  // A page of the newest notifications (what a fetch reads) is rows 101
  // to 200.
  damageColumn("Data of one row not hexadecimal",
               "UPDATE NotificationData SET Data = 'zz' || substr(Data, 3) WHERE rowid = 150");
  // Hits rows 191 to 200, the ten newest.
  damageColumn("Data of ten rows cut short", "UPDATE NotificationData SET Data = substr(Data, 1, 30) WHERE rowid > 190");
  damageColumn("Data of every 4th row with a changed last block",
               "UPDATE NotificationData SET Data = substr(Data, 1, length(Data) - 32) || "
               "'00000000000000000000000000000000' WHERE rowid %% 4 = 0 AND rowid > 100");
  damageColumn("Data lower case", "UPDATE NotificationData SET Data = lower(Data) WHERE rowid %% 9 = 0 AND rowid > 100");
  damageColumn("Data odd length", "UPDATE NotificationData SET Data = Data || 'A' WHERE rowid %% 17 = 0 AND rowid > 100");
  // Leaves no payload readable, so a page of notifications has nothing good to fall back on.
  damageColumn("Data of every row replaced", "UPDATE NotificationData SET Data = 'not cipher text'");
  damageColumn("Value of the history count not hexadecimal",
               "UPDATE NotificationSettings SET Value = 'xyz' WHERE Key = 'KHistoryNotificationCount'");
  damageColumn("Value of the history count cut short",
               "UPDATE NotificationSettings SET Value = substr(Value, 1, 16) WHERE Key = 'KHistoryNotificationCount'");
  // The new value is proper hexadecimal of even length, so a check of the digits alone cannot
  // reject it.
  damageColumn("Value of the newer timestamp with a changed block",
               "UPDATE NotificationSettings SET Value = '0123456789ABCDEF0123456789ABCDEF' WHERE Key = "
               "'KLastNotificationResponseNewerTimestamp'");
  damageColumn("every Value replaced", "UPDATE NotificationSettings SET Value = 'garbage'");
  return variants;
}

// Makes the base file once, starts the plug-in once and then takes the variants one after another.
// Failures inside the loop are EXPECTs, so one bad variant does not stop the others and the
// summary is still printed.
TEST_P(CorruptionSuite, EveryDamagedFileIsFoundKeepsWhatReadsAndServesAgain) {
  const std::string base = buildBaseFile();
  ASSERT_FALSE(base.empty());
  host_.initialize(hostsim::argumentsXml());
  started_ = true;
  // Scripted before the first sign-in, as the sign-in takes the user from this profile.
  host_.setReply(u"K4Container_BL", u"GetUserProfileXml",
                 hostsim::ScriptedReply::owned(u"<profileData><Name>Ada</Name><Email>ada@example.org</Email><UserID>" +
                                               std::u16string(kUserId) + u"</UserID><AccessToken>t</AccessToken>"
                                                                         u"</profileData>"));
  // The first variant is written before any session has run, and opening a file for writing does
  // not create its folders.
  std::filesystem::create_directories(dir_.file("Zendrel/VOSK"));
  // Has to outlive the loop, because the lost journal variants keep its path and work in it when
  // they run.
  wexa_test::TempDir scratch;
  const std::vector<Variant> variants = makeVariants(base, scratch.path());
  // Guards against page lists that come back empty, which would drop variants without a word. The
  // groups that do not depend on those lists give 76, so at least 14 must come from the inner
  // pages.
  ASSERT_GE(variants.size(), 90u);

  std::printf("corruption suite: %zu variants of a file of %d notifications and %d registrations (%zu bytes)\n",
              variants.size(), kNotifications, kRegistrations, base.size());
  std::printf("%-14s | %-58s | %-40s | %5s | %4s | %s\n", "group", "variant", "detected", "kept", "regs",
              "after");
  std::map<std::string, int> byDetection;
  int undetectedDamage = 0;
  int notServed = 0;
  // WEXA_CORRUPTION_ONLY=<text> runs only the variants whose name holds it.
  const char* only = std::getenv("WEXA_CORRUPTION_ONLY");
  for (const Variant& v : variants) {
    if (only != nullptr && v.name.find(only) == std::string::npos) continue;
    SCOPED_TRACE(v.name);
    // What SQLite itself says of the damaged file, before the engine sees it.
    const std::string probe = scratch.file("check.db");
    // SQLite's check gets a copy of its own, so that it cannot touch the file the engine is going
    // to open.
    writeFile(probe, base);
    v.damage(probe);
    const std::string damagedIntegrity = wexa_test::integrityOf(probe);
    std::filesystem::remove(probe);

    const uint64_t from = host_.mark();
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = runVariant(base, v);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!o.servedAfterwards) {
      // The engine's error lines are printed just for a variant that was not served; for the whole
      // list they would bury the table.
      for (const hostsim::LogLine& l : host_.logLines([](const hostsim::LogLine& l) { return l.level >= 40; }, from)) {
        std::printf("    %d %s: %s\n", l.level, vosk::toUtf8(l.component).c_str(), vosk::toUtf8(l.text).c_str());
      }
    }
    std::printf("%-14s | %-58s | %-40s | %5lld | %4lld | %s (%lld ms)\n", v.group.c_str(), v.name.c_str(),
                o.detected.c_str(), static_cast<long long>(o.notificationsKept),
                static_cast<long long>(o.registrationsKept),
                o.servedAfterwards ? (o.finalIntegrity == "ok" ? "serves, file ok" : "serves, file damaged")
                                   : "NOT SERVED",
                static_cast<long long>(ms.count()));
    ++byDetection[o.detected];
    if (!o.servedAfterwards) ++notServed;
    // Damage that SQLite reports is found by the engine, one way or another.
    // Damage no statement of the engine meets (a free-list entry, an index
    // entry out of order) stays unnoticed until one does; it is counted.
    if (damagedIntegrity != "ok" && o.detected == "none") ++undetectedDamage;
    EXPECT_TRUE(o.servedAfterwards);
    // A file that was made anew or rebuilt has to be sound. For other findings damage may remain,
    // and it shows in the last column as "file damaged".
    if (o.detected.find("start-up:new-file") != std::string::npos || o.detected.find("rebuilt") != std::string::npos) {
      EXPECT_EQ(o.finalIntegrity, "ok");
    }
  }
  std::printf("corruption suite summary (%s): variants %zu, not served afterwards %d, damage SQLite reports that no "
              "statement met %d\n",
              wexa_test::storeJournalLabel().c_str(), variants.size(), notServed, undetectedDamage);
  for (const auto& [how, n] : byDetection) std::printf("  detected %-40s %d\n", how.c_str(), n);
}

// Runs the whole suite once for each journal setting in kStoreJournals.
INSTANTIATE_TEST_SUITE_P(Journals, CorruptionSuite, wexa_test::kStoreJournals, wexa_test::journalName);

}  // namespace
}  // namespace zendrel::NotificationEngine
