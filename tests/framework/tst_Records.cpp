// tst_Records.cpp: the record helpers devices use: match, copy values under the switch
// rules, stable sort, printf-style text items, UTF-8-safe fixed fields, ownership of
// the value buffers and release.
#include <ostrax/ostrax.h>

#include <QtTest>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every line handed to collect() since the last init(), in order; the release test counts its
// entries to see how many refusals were logged.
std::vector<std::string> logged;

// Copies the line into a std::string, so the text can still be read after the handler has
// returned.
void collect(const char *line)
{
    logged.emplace_back(line);
}

// A switch property with items named A, B, C... whose states are given as "100".
ostrax_property *switches(ostrax_switch_rule rule, const char *states)
{
    // The length of states gives the item count: "100" makes three items, A, B and C, with only A
    // on.
    int count = int(std::strlen(states));
    ostrax_property *p = ostrax_init_switch_property("Dev", "SW", "Main", "Switches", OSTRAX_STATE_IDLE,
                                                     OSTRAX_PERM_RW, rule, count);
    for (int i = 0; i < count; ++i) {
        // A one-character C string: item i is named 'A' + i, so index 2 is "C".
        char name[2] = {char('A' + i), 0};
        // The name doubles as the label; a '1' in states turns the item on, and any other
        // character leaves it off.
        ostrax_init_switch_item(&p->items[i], name, name, states[i] == '1');
    }
    return p;
}

// Gives each item's sw.value as '1' or '0' in item order, the same form switches() takes, so a
// table column can be compared with the result directly.
QString states(const ostrax_property *p)
{
    QString text;
    for (int i = 0; i < p->count; ++i)
        text += p->items[i].sw.value ? '1' : '0';
    return text;
}

// Gives item names in their current order, so the sort test can compare whole orderings.
QStringList names(const ostrax_property *p)
{
    QStringList list;
    for (int i = 0; i < p->count; ++i)
        list << QString::fromUtf8(p->items[i].name);
    return list;
}

} // namespace

class tst_Records : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each test function, so each one starts with an empty log and with collect
    // installed as the handler.
    void init()
    {
        logged.clear();
        ostrax_log_message_handler = collect;
        ostrax_set_log_level(OSTRAX_LOG_ERROR);
    }
    // Runs after each test function, so the handler does not stay set between them.
    void cleanup() { ostrax_log_message_handler = nullptr; }

    void matchesRequests_data();
    void matchesRequests();
    void copiesSwitchesUnderTheirRule_data();
    void copiesSwitchesUnderTheirRule();
    void copiesTextNumberAndState();
    void copyIgnoresOtherTypesAndUnknownItems();
    void setSwitchAppliesRule_data();
    void setSwitchAppliesRule();
    void sortsStablyByLabelThenName();
    void textItemValueIsAFormat();
    void cutsFixedFieldsAtUtf8Boundaries_data();
    void cutsFixedFieldsAtUtf8Boundaries();
    void textValueIsReplacedAndReadBack();
    void blobValueIsCopied();
    void releaseFreesOnlyRecordsItMade();
    void rejectsImpossibleCounts();
};

// When noRequest is true, nullptr goes in place of the request, and the device and name columns go
// unused.
void tst_Records::matchesRequests_data()
{
    QTest::addColumn<bool>("noRequest");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matches");

    QTest::newRow("no request matches everything") << true << "" << "" << true;
    // An empty device or name in the request acts as a wildcard for that field.
    QTest::newRow("empty device and name") << false << "" << "" << true;
    QTest::newRow("same device, any name") << false << "Server" << "" << true;
    QTest::newRow("other device") << false << "Mount" << "" << false;
    QTest::newRow("any device, same name") << false << "" << "DRIVERS" << true;
    QTest::newRow("any device, other name") << false << "" << "INFO" << false;
    QTest::newRow("both equal") << false << "Server" << "DRIVERS" << true;
    QTest::newRow("device equal, name differs") << false << "Server" << "INFO" << false;
    // "DRIVER" is a prefix of "DRIVERS", and the row expects no match, so names are compared
    // whole.
    QTest::newRow("prefix of the name is not a match") << false << "Server" << "DRIVER" << false;
}

void tst_Records::matchesRequests()
{
    QFETCH(bool, noRequest);
    QFETCH(QString, device);
    QFETCH(QString, name);
    QFETCH(bool, matches);

    // The property being matched; only its device "Server" and name "DRIVERS" matter here.
    ostrax_property *drivers = switches(OSTRAX_RULE_ANY_OF_MANY, "10");
    std::strcpy(drivers->device, "Server");
    std::strcpy(drivers->name, "DRIVERS");
    // The request has no items; only its device and name take part in the match.
    ostrax_property *request = ostrax_init_switch_property(device.toUtf8().constData(), name.toUtf8().constData(),
                                                           "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                                           OSTRAX_RULE_NONE, 0);
    QCOMPARE(ostrax_property_match(drivers, noRequest ? nullptr : request), matches);
    ostrax_release_property(request);
    ostrax_release_property(drivers);
}

// requestNames holds one item name per character and requestStates the matching on/off flags;
// copied is the count that ostrax_property_copy_values returns.
void tst_Records::copiesSwitchesUnderTheirRule_data()
{
    QTest::addColumn<int>("rule");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("requestNames");
    QTest::addColumn<QString>("requestStates");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("copied");

    QTest::newRow("one-of-many: on turns the others off")
        << int(OSTRAX_RULE_ONE_OF_MANY) << "100" << "B" << "1" << "010" << 1;
    // Items are applied in request order: B on gives "010", then C on gives "001", and both count,
    // so copied is 2.
    QTest::newRow("one-of-many: the last item turned on wins")
        << int(OSTRAX_RULE_ONE_OF_MANY) << "100" << "BC" << "11" << "001" << 2;
    // A off leaves "000" for a moment; then C on gives "001".
    QTest::newRow("one-of-many: off then on")
        << int(OSTRAX_RULE_ONE_OF_MANY) << "100" << "AC" << "01" << "001" << 2;
    QTest::newRow("at-most-one: on turns the others off")
        << int(OSTRAX_RULE_AT_MOST_ONE) << "100" << "C" << "1" << "001" << 1;
    // Unlike one-of-many, at-most-one lets the only item that is on be turned off, leaving "000".
    QTest::newRow("at-most-one: all may be off")
        << int(OSTRAX_RULE_AT_MOST_ONE) << "100" << "A" << "0" << "000" << 1;
    QTest::newRow("any-of-many: independent")
        << int(OSTRAX_RULE_ANY_OF_MANY) << "100" << "B" << "1" << "110" << 1;
    // No item is named "X", so the return is 0 and the states stay "100".
    QTest::newRow("unknown item copies nothing")
        << int(OSTRAX_RULE_ONE_OF_MANY) << "100" << "X" << "1" << "100" << 0;
}

void tst_Records::copiesSwitchesUnderTheirRule()
{
    QFETCH(int, rule);
    QFETCH(QString, before);
    QFETCH(QString, requestNames);
    QFETCH(QString, requestStates);
    QFETCH(QString, after);
    QFETCH(int, copied);

    ostrax_property *property = switches(ostrax_switch_rule(rule), before.toUtf8().constData());
    // The request has as many items as requestNames has characters, each filled in by the loop
    // below.
    ostrax_property *request = ostrax_init_switch_property("Dev", "SW", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                                           OSTRAX_RULE_NONE, int32_t(requestNames.size()));
    for (int i = 0; i < requestNames.size(); ++i) {
        ostrax_init_switch_item(&request->items[i], requestNames.mid(i, 1).toUtf8().constData(), "",
                                requestStates[i] == '1');
    }
    // With false as the last argument the property's state is left alone; copiesTextNumberAndState
    // shows both settings.
    QCOMPARE(ostrax_property_copy_values(property, request, false), copied);
    QCOMPARE(states(property), after);
    ostrax_release_property(request);
    ostrax_release_property(property);
}

void tst_Records::copiesTextNumberAndState()
{
    ostrax_property *text = ostrax_init_text_property("Dev", "T", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 2);
    ostrax_init_text_item(&text->items[0], "A", "A", "%s", "old");
    ostrax_init_text_item(&text->items[1], "B", "B", "%s", "keep");
    ostrax_property *request = ostrax_init_text_property("Dev", "T", "", "", OSTRAX_STATE_ALERT, OSTRAX_PERM_RW, 1);
    ostrax_init_text_item(&request->items[0], "A", "", "%s", "new");

    // The request names only item A, so one item is copied and B keeps "keep". The request's ALERT
    // state is not taken, because the last argument is false.
    QCOMPARE(ostrax_property_copy_values(text, request, false), 1);
    QCOMPARE(text->state, OSTRAX_STATE_IDLE);
    ostrax_release_property(request); // the copy must not point into the request
    QCOMPARE(ostrax_get_text_item_value(&text->items[0]), "new");
    QCOMPARE(ostrax_get_text_item_value(&text->items[1]), "keep");

    ostrax_property *number = ostrax_init_number_property("Dev", "N", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 1);
    ostrax_init_number_item(&number->items[0], "X", "X", "%g", 0, 100, 1, 5);
    // Initialising a number item sets target to the initial value, 5 here.
    QCOMPARE(number->items[0].number.target, 5.0);
    ostrax_property *ask = ostrax_init_number_property("Dev", "N", "", "", OSTRAX_STATE_BUSY, OSTRAX_PERM_RW, 1);
    ostrax_init_number_item(&ask->items[0], "X", "", "", 0, 0, 0, 42.5);
    // With true, the request's value 42.5 goes into both value and target, and its BUSY state is
    // taken too.
    QCOMPARE(ostrax_property_copy_values(number, ask, true), 1);
    QCOMPARE(number->items[0].number.value, 42.5);
    QCOMPARE(number->items[0].number.target, 42.5);
    QCOMPARE(number->items[0].number.max, 100.0); // limits are the device's, not the request's
    QCOMPARE(number->state, OSTRAX_STATE_BUSY);
    ostrax_release_property(ask);
    ostrax_release_property(number);
    ostrax_release_property(text);
}

void tst_Records::copyIgnoresOtherTypesAndUnknownItems()
{
    ostrax_property *sw = switches(OSTRAX_RULE_ANY_OF_MANY, "00");
    ostrax_property *text = ostrax_init_text_property("Dev", "SW", "", "", OSTRAX_STATE_OK, OSTRAX_PERM_RW, 1);
    ostrax_init_text_item(&text->items[0], "A", "", "%s", "On");
    // The same device and name but a text record: nothing is copied, even with true, and the
    // switch keeps IDLE.
    QCOMPARE(ostrax_property_copy_values(sw, text, true), 0);
    QCOMPARE(states(sw), QString("00"));
    QCOMPARE(sw->state, OSTRAX_STATE_IDLE);
    // A null request or a null property gives 0, not a crash.
    QCOMPARE(ostrax_property_copy_values(sw, nullptr, false), 0);
    QCOMPARE(ostrax_property_copy_values(nullptr, text, false), 0);
    ostrax_release_property(text);
    ostrax_release_property(sw);
}

void tst_Records::setSwitchAppliesRule_data()
{
    QTest::addColumn<int>("rule");
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("value");
    QTest::addColumn<QString>("after");

    QTest::newRow("one-of-many on") << int(OSTRAX_RULE_ONE_OF_MANY) << "100" << 2 << true << "001";
    QTest::newRow("at-most-one on") << int(OSTRAX_RULE_AT_MOST_ONE) << "010" << 0 << true << "100";
    QTest::newRow("at-most-one off") << int(OSTRAX_RULE_AT_MOST_ONE) << "010" << 1 << false << "000";
    QTest::newRow("any-of-many on") << int(OSTRAX_RULE_ANY_OF_MANY) << "010" << 0 << true << "110";
    QTest::newRow("any-of-many off") << int(OSTRAX_RULE_ANY_OF_MANY) << "011" << 2 << false << "010";
}

void tst_Records::setSwitchAppliesRule()
{
    QFETCH(int, rule);
    QFETCH(QString, before);
    QFETCH(int, index);
    QFETCH(bool, value);
    QFETCH(QString, after);

    ostrax_property *p = switches(ostrax_switch_rule(rule), before.toUtf8().constData());
    // Sets the item at index to value, then applies the rule to the others: "100" with index 2 on
    // under one-of-many gives "001".
    ostrax_set_switch(p, &p->items[index], value);
    QCOMPARE(states(p), after);

    // An item of another record is refused rather than written out of bounds.
    ostrax_property *other = switches(ostrax_switch_rule(rule), "000");
    // The item belongs to other, not p, so p must still read as after.
    ostrax_set_switch(p, &other->items[0], true);
    QCOMPARE(states(p), after);
    ostrax_release_property(other);
    ostrax_release_property(p);
}

void tst_Records::sortsStablyByLabelThenName()
{
    struct
    {
        const char *name;
        const char *label;
    } items[] = {{"D1", "b"}, {"Z", "a"}, {"Y", "a"}, {"E", "\xC3\xA9"}, {"C", "B"}, {"D2", "b"}, {"Y", "a"}};
    const int count = int(std::size(items));
    ostrax_property *p = ostrax_init_switch_property("Server", "DRIVERS", "Main", "Drivers", OSTRAX_STATE_OK,
                                                     OSTRAX_PERM_RW, OSTRAX_RULE_ANY_OF_MANY, count);
    for (int i = 0; i < count; ++i)
        ostrax_init_switch_item(&p->items[i], items[i].name, items[i].label, i == 6);

    // The labels in byte order: "B" (0x42) < "a" < "b" < "\xC3\xA9". So C comes first; then Y, Y,
    // Z share "a" and go by name; then D1 and D2 share "b"; then E.
    ostrax_property_sort_items(p, OSTRAX_SORT_BY_LABEL);
    // "B" < "a" < "b" < "é" in byte order; equal labels by name; equal both keep order.
    QCOMPARE(names(p), QStringList({"C", "Y", "Y", "Z", "D1", "D2", "E"}));
    // The "Y" at index 2 (off) stayed ahead of the one at index 6 (on), so the sort is stable.
    QVERIFY2(!p->items[1].sw.value && p->items[2].sw.value, "equal items keep their order and values");

    ostrax_property_sort_items(p, OSTRAX_SORT_BY_NAME);
    QCOMPARE(names(p), QStringList({"C", "D1", "D2", "E", "Y", "Y", "Z"}));
    // A null property is accepted and does nothing.
    ostrax_property_sort_items(nullptr, OSTRAX_SORT_BY_LABEL);
    ostrax_release_property(p);
}

void tst_Records::textItemValueIsAFormat()
{
    ostrax_property *info = ostrax_init_text_property("Server", "INFO", "Main", "Device info", OSTRAX_STATE_OK,
                                                      OSTRAX_PERM_RO, 5);
    QVERIFY(info);
    QCOMPARE(info->count, 5);
    QCOMPARE(info->type, OSTRAX_TYPE_TEXT);
    QCOMPARE(info->state, OSTRAX_STATE_OK);
    QCOMPARE(info->perm, OSTRAX_PERM_RO);
    // The "%s" format copies the argument verbatim, so its own '%' characters are not read as
    // directives.
    ostrax_init_text_item(&info->items[4], "SERVICE", "OSTRAX service", "%s", "Rig 100% %s %n");
    QCOMPARE(ostrax_get_text_item_value(&info->items[4]), "Rig 100% %s %n");
    // The format and its arguments are applied: "%d.%d-%d" with 2, 0, 177 gives "2.0-177".
    ostrax_init_text_item(&info->items[3], "VERSION", "OSTRAX version", "%d.%d-%d", 2, 0, 177);
    QCOMPARE(ostrax_get_text_item_value(&info->items[3]), "2.0-177");
    // Item 0 was never initialised, so its value reads as null.
    QCOMPARE(ostrax_get_text_item_value(&info->items[0]), static_cast<const char *>(nullptr));
    // Initialising an item again frees the value it had and starts from zero.
    ostrax_init_text_item(&info->items[4], "SERVICE", "OSTRAX service", nullptr);
    QCOMPARE(ostrax_get_text_item_value(&info->items[4]), static_cast<const char *>(nullptr));
    ostrax_release_property(info);
}

void tst_Records::cutsFixedFieldsAtUtf8Boundaries_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kept");

    // UTF-8 sequences of two, three and four bytes.
    const QByteArray e2 = "\xC3\xA9", e3 = "\xE2\x82\xAC", e4 = "\xF0\x9F\x98\x80";
    // Each field keeps at most 127 bytes, and a cut never leaves half of a multi-byte character.
    QTest::newRow("fits exactly") << QByteArray(127, 'a') << 127;
    QTest::newRow("plain text cut at 127") << QByteArray(200, 'a') << 127;
    // Bytes 127 and 128 would hold the character, and only 127 fits, so the whole character goes
    // and 126 bytes stay.
    QTest::newRow("2-byte char across the end") << QByteArray(126, 'a') + e2 << 126;
    QTest::newRow("2-byte char ending at 127") << QByteArray(125, 'a') + e2 << 127;
    QTest::newRow("3-byte char across the end") << QByteArray(125, 'a') + e3 << 125;
    QTest::newRow("3-byte char ending at 127") << QByteArray(124, 'a') + e3 << 127;
    QTest::newRow("4-byte char, one byte out") << QByteArray(124, 'a') + e4 << 124;
    QTest::newRow("4-byte char ending at 127") << QByteArray(123, 'a') + e4 << 127;
    // 60 × 3 = 180 bytes: 42 whole characters fill 126 bytes, and the 43rd would end at byte 129.
    QTest::newRow("multibyte run") << e3.repeated(60) << 126;
    // Bytes with no lead byte before them are cut at 127 like plain ASCII.
    QTest::newRow("stray continuation bytes are cut anywhere") << QByteArray(126, 'a') + "\x80\x80\x80" << 127;
}

void tst_Records::cutsFixedFieldsAtUtf8Boundaries()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kept);

    // The same text goes into the property's name and label and, below, into the item's name,
    // label and number format, so one row checks all five fixed fields.
    ostrax_property *p = ostrax_init_number_property("Dev", text.constData(), "", text.constData(),
                                                     OSTRAX_STATE_IDLE, OSTRAX_PERM_RO, 1);
    ostrax_init_number_item(&p->items[0], text.constData(), text.constData(), text.constData(), 0, 1, 0, 0);
    for (const char *field : {p->name, p->label, p->items[0].name, p->items[0].label, p->items[0].number.format}) {
        QCOMPARE(int(std::strlen(field)), kept);
        QCOMPARE(QByteArray(field), text.left(kept));
    }
    ostrax_release_property(p);
}

void tst_Records::textValueIsReplacedAndReadBack()
{
    ostrax_property *p = ostrax_init_text_property("Dev", "T", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 1);
    ostrax_init_text_item(&p->items[0], "A", "A", "%s", "first");
    // The value is printf-formatted: "%s-%d" with "second", 2 gives "second-2".
    QCOMPARE(ostrax_set_text_value(&p->items[0], "%s-%d", "second", 2), OSTRAX_OK);
    QCOMPARE(ostrax_get_text_item_value(&p->items[0]), "second-2");
    // A null format clears the value to null and still returns OSTRAX_OK.
    QCOMPARE(ostrax_set_text_value(&p->items[0], nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_get_text_item_value(&p->items[0]), static_cast<const char *>(nullptr));
    // A null item is refused with OSTRAX_INVALID_ARGUMENT, while reading a null item just gives
    // null.
    QCOMPARE(ostrax_set_text_value(nullptr, "%s", "x"), OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_get_text_item_value(nullptr), static_cast<const char *>(nullptr));

    // A value the device set itself is replaced but never freed by the framework.
    static char own[] = "device's own buffer";
    // The value is assigned directly, so the framework did not allocate it.
    p->items[0].text.value = own;
    QCOMPARE(ostrax_set_text_value(&p->items[0], "%s", "framework's"), OSTRAX_OK);
    // The array still holds its text, so the set did not write through the old pointer.
    QCOMPARE(own, "device's own buffer");
    ostrax_release_property(p);
}

void tst_Records::blobValueIsCopied()
{
    ostrax_property *p = ostrax_init_blob_property("Cam", "CCD1", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RO, 1);
    ostrax_init_blob_item(&p->items[0], "IMAGE", "Image");
    QCOMPARE(p->items[0].blob.value, static_cast<void *>(nullptr));
    char frame[] = "SIMPLE  =                    T";
    QCOMPARE(ostrax_set_blob_value(&p->items[0], frame, sizeof frame, ".fits"), OSTRAX_OK);
    // Changed after the set; the check below still sees 'S', so the set copied the bytes.
    frame[0] = 'X';
    // sizeof frame counts the terminating zero, and all of those bytes were taken.
    QCOMPARE(p->items[0].blob.size, uint64_t(sizeof frame));
    QCOMPARE(static_cast<const char *>(p->items[0].blob.value)[0], 'S');
    QCOMPARE(p->items[0].blob.format, ".fits");

    // A zero size with non-null data leaves a non-null value of size 0.
    QCOMPARE(ostrax_set_blob_value(&p->items[0], frame, 0, ".raw"), OSTRAX_OK);
    QVERIFY2(p->items[0].blob.value, "an empty value is still a value");
    QCOMPARE(p->items[0].blob.size, uint64_t(0));
    // Null data with size 0 clears the value to null.
    QCOMPARE(ostrax_set_blob_value(&p->items[0], nullptr, 0, nullptr), OSTRAX_OK);
    QCOMPARE(p->items[0].blob.value, static_cast<void *>(nullptr));
    // Null data with a non-zero size is refused.
    QCOMPARE(ostrax_set_blob_value(&p->items[0], nullptr, 5, ".raw"), OSTRAX_INVALID_ARGUMENT);
    ostrax_release_property(p);
}

void tst_Records::releaseFreesOnlyRecordsItMade()
{
    ostrax_property *p = ostrax_init_text_property("Dev", "T", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 1);
    ostrax_init_text_item(&p->items[0], "A", "A", "%s", "value");
    // A valid release logs nothing.
    ostrax_release_property(p);
    QVERIFY(logged.empty());

    ostrax_release_property(p); // already released: refused, not freed twice
    // A zeroed block that looks like a record but never came from an init function.
    alignas(ostrax_property) unsigned char stack[sizeof(ostrax_property)] = {};
    ostrax_release_property(reinterpret_cast<ostrax_property *>(stack));
    ostrax_release_property(nullptr);
    // The three bad calls leave two log lines; the first carries the "Framework: " prefix.
    QCOMPARE(logged.size(), size_t(2));
    QVERIFY2(QString::fromStdString(logged[0]).startsWith("Framework: "), logged[0].c_str());
}

void tst_Records::rejectsImpossibleCounts()
{
    // A negative count returns null instead of a record.
    QVERIFY(!ostrax_init_text_property("Dev", "T", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, -1));
    QVERIFY(!ostrax_init_switch_property("Dev", "S", "", "", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                         OSTRAX_RULE_ANY_OF_MANY, 1 << 30));
    // Zero items is allowed, and sorting that empty record is harmless.
    ostrax_property *empty = ostrax_init_switch_property("Server", "DRIVERS", "Main", "Drivers", OSTRAX_STATE_OK,
                                                         OSTRAX_PERM_RW, OSTRAX_RULE_ANY_OF_MANY, 0);
    QVERIFY(empty);
    QCOMPARE(empty->count, 0);
    ostrax_property_sort_items(empty, OSTRAX_SORT_BY_LABEL);
    ostrax_release_property(empty);
}

QTEST_APPLESS_MAIN(tst_Records)
#include "tst_Records.moc"
