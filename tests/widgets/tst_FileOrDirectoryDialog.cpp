// tst_FileOrDirectoryDialog.cpp: the chooser accepts a file, a directory, or the folder
// being shown, and announces each choice the same way.
#include "FileOrDirectoryDialog.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using widgets::FileOrDirectoryDialog;

class tst_FileOrDirectoryDialog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void acceptsTheSelection_data();
    void acceptsTheSelection();
    void startsInPicturesWhenThereIsOne();

private:
    // init runs before each test function, and replacing the pointer destroys the previous
    // QTemporaryDir, which removes its tree. Each function therefore starts from a fresh
    // directory.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_FileOrDirectoryDialog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The tree is images/ holding a subdirectory whose name has a space, "night 1", and the file
    // m31.fits.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("images/night 1")));
    QFile file(m_dir->filePath(QStringLiteral("images/m31.fits")));
    // Opening the file for writing creates it empty, which is all the dialog needs to list it.
    QVERIFY(file.open(QIODevice::WriteOnly));
}

void tst_FileOrDirectoryDialog::acceptsTheSelection_data()
{
    QTest::addColumn<bool>("directoryOnly");
    QTest::addColumn<QString>("select");
    QTest::addColumn<QString>("chosen");
    // The select column is relative to the folder shown, images. The chosen column is relative to
    // the temporary directory.
    QTest::newRow("a file") << false << "m31.fits" << "images/m31.fits";
    QTest::newRow("a directory") << false << "night 1" << "images/night 1";
    // With an empty selection selectFile is not called, and accepting must choose the folder being
    // shown.
    QTest::newRow("nothing: the folder shown") << false << "" << "images";
    QTest::newRow("directories only") << true << "night 1" << "images/night 1";
}

void tst_FileOrDirectoryDialog::acceptsTheSelection()
{
    QFETCH(bool, directoryOnly);
    QFETCH(QString, select);
    QFETCH(QString, chosen);
    QWidget window;
    const auto accepts = directoryOnly ? FileOrDirectoryDialog::Accepts::DirectoryOnly
                                       : FileOrDirectoryDialog::Accepts::FileOrDirectory;
    const QString prompt = directoryOnly ? QStringLiteral("Select directory")
                                         : QStringLiteral("Select file");
    // The dialog is parented to the window, which deletes it. open() shows it window-modal and
    // returns at once, so the test can call accept() straight away.
    auto *dialog = new FileOrDirectoryDialog(&window, accepts, prompt);
    QCOMPARE(dialog->labelText(QFileDialog::Accept), prompt);
    // The test drives the dialog through Qt's own widgets, so the native dialog must be switched
    // off.
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    QSignalSpy selected(dialog, &QFileDialog::fileSelected);
    dialog->setDirectory(m_dir->filePath(QStringLiteral("images")));
    dialog->open();
    if (!select.isEmpty())
        dialog->selectFile(select);
    dialog->accept();

    const QString expected = m_dir->filePath(chosen);
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QCOMPARE(dialog->chosenPath(), expected);
    QCOMPARE(selected.count(), 1);
    // The signal's path is passed through cleanPath before the comparison, whereas chosenPath must
    // match the expected path exactly.
    QCOMPARE(QDir::cleanPath(selected.first().first().toString()), expected);
    QVERIFY(!dialog->isVisible());
}

void tst_FileOrDirectoryDialog::startsInPicturesWhenThereIsOne()
{
    // The tests run with a temporary HOME, so the pictures folder is ours to make.
    const QString pictures = QDir::home().filePath(QStringLiteral("Pictures"));
    // Pictures is removed first, so the first dialog has no pictures folder to start in. mkpath
    // then creates it for the second dialog.
    QDir(pictures).removeRecursively();
    FileOrDirectoryDialog without(nullptr, FileOrDirectoryDialog::Accepts::FileOrDirectory,
                                  QStringLiteral("Select file"));
    QVERIFY(without.directory().absolutePath() != pictures);
    QVERIFY(QDir().mkpath(pictures));
    FileOrDirectoryDialog with(nullptr, FileOrDirectoryDialog::Accepts::DirectoryOnly,
                               QStringLiteral("Select directory"));
    QCOMPARE(with.directory().absolutePath(), pictures);
    // The directory-only choice must also put the dialog in Directory file mode.
    QCOMPARE(with.fileMode(), QFileDialog::Directory);
}

QTEST_MAIN(tst_FileOrDirectoryDialog)
#include "tst_FileOrDirectoryDialog.moc"
