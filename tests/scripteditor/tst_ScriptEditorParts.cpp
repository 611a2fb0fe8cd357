// The script editor's pure parts: where a log message puts a syntax error, the names
// the save panel proposes, reading and writing script files, and the agents' titles.
#include "AppValues.h"
#include "OSTRAX.h"
#include "ScriptFiles.h"
#include "ScriptingAgent.h"
#include "SyntaxErrorLines.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace scripteditor;

// Table-driven checks of free functions from the scripteditor namespace; each _data slot fills the
// rows that its namesake slot fetches, and that slot runs once per row.
class tst_ScriptEditorParts : public QObject
{
    Q_OBJECT
private slots:
    void syntaxErrorLines_data();
    void syntaxErrorLines();
    void proposedFileNames_data();
    void proposedFileNames();
    void readingScriptFiles_data();
    void readingScriptFiles();
    void writingReplacesTheWholeFileOrNothing();
    void agentTitles_data();
    void agentTitles();
};

void tst_ScriptEditorParts::syntaxErrorLines_data()
{
    QTest::addColumn<QString>("message");
    // Expected lines are zero-based: each number found after the word line is reported one lower,
    // in the order the message gives them.
    QTest::addColumn<QList<qint64>>("lines");
    QTest::newRow("line 12") << "SyntaxError: missing ) after argument list (line 12)" << QList<qint64>{11};
    QTest::newRow("line 1") << "SyntaxError: Unexpected token (line 1)" << QList<qint64>{0};
    QTest::newRow("line x") << "SyntaxError: Unexpected token (line x)" << QList<qint64>{};
    QTest::newRow("no SyntaxError") << "TypeError: x is undefined (line 4)" << QList<qint64>{};
    QTest::newRow("two places, in order") << "SyntaxError at line 7, see also (line 3)" << QList<qint64>{2};
    QTest::newRow("two numbers") << "SyntaxError (line 7) and (line 3)" << QList<qint64>{6, 2};
    QTest::newRow("after a colon") << "SyntaxError:line:5:" << QList<qint64>{4};
    // Signs are read: +9 gives 8 and -2 gives -3, and the negative result is kept rather than
    // dropped.
    QTest::newRow("signed") << "SyntaxError (line +9) (line -2)" << QList<qint64>{8, -3};
    QTest::newRow("digits then letters") << "SyntaxError (line 12a)" << QList<qint64>{};
    QTest::newRow("two blanks leave an empty part") << "SyntaxError line  12" << QList<qint64>{};
    QTest::newRow("line is the last part") << "SyntaxError near line" << QList<qint64>{};
    QTest::newRow("Line in capitals") << "SyntaxError (Line 5)" << QList<qint64>{};
    // The largest qint64 still parses and becomes 9223372036854775806; one more overflows, and
    // that part is dropped.
    QTest::newRow("largest") << "SyntaxError (line 9223372036854775807)" << QList<qint64>{9223372036854775806};
    QTest::newRow("beyond 64 bits") << "SyntaxError (line 9223372036854775808)" << QList<qint64>{};
    QTest::newRow("smallest has no line before it")
        << "SyntaxError (line -9223372036854775808) (line 2)" << QList<qint64>{1};
    // SyntaxError need not start the message; the agent's prefix before it does not stop the
    // search.
    QTest::newRow("agent's remote prefix") << "Scripting Agent @ rig: SyntaxError: bad (line 30)" << QList<qint64>{29};
}

void tst_ScriptEditorParts::syntaxErrorLines()
{
    QFETCH(QString, message);
    QFETCH(QList<qint64>, lines);
    const std::vector<qint64> found = scripteditor::syntaxErrorLines(message);
    // The function returns a std::vector, so it is copied into a QList to match the type of the
    // column.
    QCOMPARE(QList<qint64>(found.begin(), found.end()), lines);
}

void tst_ScriptEditorParts::proposedFileNames_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("name");
    // A label keeps its blanks and gains .js; slashes, backslashes and control characters become
    // underscores, and leading dots are removed afterwards.
    QTest::newRow("plain") << "Park mount" << "Park mount.js";
    QTest::newRow("nothing selected") << QString() << "script.js";
    // Trace: every slash becomes _, giving .._.._etc_profile.d_x; stripping the leading dots
    // leaves _.._etc_profile.d_x, and .js is appended.
    QTest::newRow("slashes") << "../../etc/profile.d/x" << "_.._etc_profile.d_x.js";
    // A label with nothing left after stripping, such as .. or only blanks, falls back to
    // script.js, as an empty label does.
    QTest::newRow("dot dot alone") << ".." << "script.js";
    QTest::newRow("hidden") << ".bashrc" << "bashrc.js";
    QTest::newRow("backslash") << "a\\b" << "a_b.js";
    QTest::newRow("control characters") << QString("a\nb\tc") << "a_b_c.js";
    QTest::newRow("absolute") << "/tmp/x" << "_tmp_x.js";
    QTest::newRow("only blanks") << "   " << "script.js";
    QTest::newRow("non-ASCII") << "Mond 🌙 über" << "Mond 🌙 über.js";
}

void tst_ScriptEditorParts::proposedFileNames()
{
    QFETCH(QString, label);
    QFETCH(QString, name);
    QCOMPARE(proposedFileName(label), name);
}

void tst_ScriptEditorParts::readingScriptFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind"); // 0 a file with the bytes, 1 a folder, 2 missing, 3 a pipe
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    // Statuses are stored as ints so that the enum fits in a data column and compares with
    // QCOMPARE.
    const auto read = int(ScriptFile::Status::Read);
    QTest::newRow("UTF-8") << QByteArray("log('M31 — Andromeda');\n") << 0 << read << "log('M31 — Andromeda');\n";
    QTest::newRow("empty") << QByteArray() << 0 << read << QString();
    // The UTF-8 byte-order mark is not stripped: it arrives as U+FEFF at the start of the text.
    QTest::newRow("byte-order mark kept") << QByteArray("\xef\xbb\xbfx = 1;") << 0 << read << QString(QChar(0xfeff)) + "x = 1;";
    // Invalid UTF-8 gives NotUtf8 with no text, and unlike the failures below it is not required
    // to carry an error message.
    QTest::newRow("not UTF-8") << QByteArray("x = '\xff\xfe';") << 0 << int(ScriptFile::Status::NotUtf8) << QString();
    QTest::newRow("NUL bytes") << QByteArray("x = 1;\0\0\0", 9) << 0 << int(ScriptFile::Status::Binary) << QString();
    // The size limit is inclusive: exactly kMaxScriptFileBytes bytes are read, and one byte more
    // is refused as TooLarge.
    QTest::newRow("too large") << QByteArray(kMaxScriptFileBytes + 1, 'x') << 0 << int(ScriptFile::Status::TooLarge)
                               << QString();
    QTest::newRow("largest allowed") << QByteArray(kMaxScriptFileBytes, 'x') << 0 << read
                                     << QString(kMaxScriptFileBytes, u'x');
    QTest::newRow("a folder") << QByteArray() << 1 << int(ScriptFile::Status::Unreadable) << QString();
    QTest::newRow("missing") << QByteArray() << 2 << int(ScriptFile::Status::Unreadable) << QString();
    // Nothing ever opens the pipe for writing, so this row passes only if reading reports
    // Unreadable instead of waiting for data.
    QTest::newRow("a pipe that never ends") << QByteArray() << 3 << int(ScriptFile::Status::Unreadable) << QString();
}

void tst_ScriptEditorParts::readingScriptFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QString, text);
    // Each row gets a fresh temporary folder that is removed when the row ends, so the missing row
    // really finds no file.
    QTemporaryDir dir;
    const QString path = dir.filePath("script.js");
    if (kind == 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    } else if (kind == 1) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == 3) {
        // mkfifo returns 0 on success; mode 0600 lets only the test's user open the pipe.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    const ScriptFile file = readScriptFile(path);
    QCOMPARE(int(file.status), status);
    QCOMPARE(file.text, text);
    // Every failure other than NotUtf8 must come with a non-empty error text.
    if (file.status != ScriptFile::Status::Read && file.status != ScriptFile::Status::NotUtf8)
        QVERIFY(!file.error.isEmpty());
}

void tst_ScriptEditorParts::writingReplacesTheWholeFileOrNothing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.js");
    // A CRLF and a character outside the BMP check that writing neither converts line ends nor
    // alters the UTF-8 bytes.
    const QString text = QString::fromUtf8("// 🔭\r\nslew('M 42');\n");
    // nullopt means success; a failed write returns its error instead.
    QCOMPARE(writeScriptFile(path, text), std::nullopt);
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), text.toUtf8());
    written.close();

    // Paths that cannot be written give the error and leave the written file alone.
    QVERIFY(writeScriptFile(dir.filePath("gone/out.js"), text).has_value());
    QVERIFY(writeScriptFile(dir.path(), text).has_value()); // a folder is no file
    // Reopening the first file shows that the failed writes left its contents unchanged.
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), text.toUtf8());
}

void tst_ScriptEditorParts::agentTitles_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("title");
    // A device named without an @ part is the local agent and takes the product's name as its
    // title.
    QTest::newRow("local agent") << "Scripting Agent" << productName();
    QTest::newRow("Skymount") << "Scripting Agent @ Skymount" << "Skymount";
    QTest::newRow("Skyplate") << "Scripting Agent @ Skyplate" << "Skyplate";
    // The hyphen of OSTRAX-Dashboard becomes a blank in the title.
    QTest::newRow("another dashboard") << "Scripting Agent @ OSTRAX-Dashboard" << "OSTRAX Dashboard";
    // A server with an alias is shown by that alias; one without an alias keeps its name and port
    // as they are.
    QTest::newRow("aliased server") << "Scripting Agent @ Observatory" << "Dome PC";
    QTest::newRow("plain server") << "Scripting Agent @ 10.0.0.7:7624" << "10.0.0.7:7624";
}

void tst_ScriptEditorParts::agentTitles()
{
    QFETCH(QString, device);
    QFETCH(QString, title);
    // Both aliases are registered again on each row, before the title is computed.
    serverAliases().insert("Observatory", "Dome PC");
    serverAliases().insert("Skymount", "Mount PC"); // the family's agents keep their names
    // Because the model is static, all rows share one model and the devices it holds.
    static OSTRAX *model = new OSTRAX; // never deleted, as in the program
    QCOMPARE(agentTitle(*model->getOrCreateDevice(device)), title);
}

QTEST_MAIN(tst_ScriptEditorParts)
#include "tst_ScriptEditorParts.moc"
