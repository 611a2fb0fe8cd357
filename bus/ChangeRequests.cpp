// Change requests and BLOB modes. Each request is turned into the framework's C
// arrays and buffers on the calling thread, handed to the framework on a background
// queue and freed there as soon as the call returns; the framework copies what it
// keeps. The device answers, if at all, with an ordinary update.
#include "OSTRAX.h"

#include "RecordText.h"

#include "Assert.h"

#include <QUrl>

#include <array>
#include <cstring>
#include <vector>

namespace {

// A fixed-size buffer holding text as UTF-8, cut to at most Size - 1 bytes without
// splitting a character (a cut character would turn the whole text invalid, and
// invalid text reads as empty), NUL-terminated.
template <std::size_t Size>
struct FixedText
{
    std::array<char, Size> bytes{};

    explicit FixedText(const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        qsizetype length = std::min<qsizetype>(utf8.size(), qsizetype(Size - 1));
        // Step back over continuation bytes when the cut falls inside a character.
        if (length < utf8.size()) {
            while (length > 0 && (uchar(utf8[length]) & 0xC0) == 0x80)
                --length;
        }
        std::memcpy(bytes.data(), utf8.constData(), size_t(length));
    }
};

using NameBuffer = FixedText<OSTRAX_NAME_SIZE>;
using FormatBuffer = FixedText<OSTRAX_NAME_SIZE>;
using UrlBuffer = FixedText<OSTRAX_URL_SIZE>;

// One request: the device and property names, and per item a name buffer plus the
// value in the form its call takes. Owned by the background job that sends it.
struct Request
{
    QByteArray device;
    QByteArray property;
    std::vector<std::unique_ptr<NameBuffer>> nameBuffers;
    std::vector<const char *> names;

    Request(const QString &deviceName, const QString &propertyName)
        : device(deviceName.toUtf8()), property(propertyName.toUtf8())
    {
    }

    void addName(const QString &name)
    {
        nameBuffers.push_back(std::make_unique<NameBuffer>(name));
        names.push_back(nameBuffers.back()->bytes.data());
    }

    int32_t count() const { return int32_t(names.size()); }
};

// Sends on the background queue, then reports on the main queue.
template <class Call>
void sendInBackground(std::shared_ptr<Call> call, OSTRAX::Completion completion)
{
    runInBackground([call = std::move(call), completion = std::move(completion)]() mutable {
        (*call)();
        call.reset(); // every buffer goes as soon as the framework has returned
        if (completion)
            runOnMainAsync(std::move(completion));
    });
}

} // namespace

void OSTRAX::enableBLOB(const PropertyPtr &property, bool enable, Completion completion)
{
    if (!property || property->type() != OSTRAX_TYPE_BLOB)
        return;
    ostrax_blob_mode mode = OSTRAX_BLOB_NEVER;
    if (enable)
        mode = property->legacy ? OSTRAX_BLOB_ALSO : OSTRAX_BLOB_URL;
    ostrax_enable_blob(client, property->property, mode);
    if (completion)
        runOnMainAsync(std::move(completion));
}

void OSTRAX::changeSwitchItem(const PropertyPtr &property, const QString &itemName, bool value, Completion completion)
{
    if (!property)
        return;
    const ItemPtr item = property->items.value(itemName);
    if (!item)
        return;
    changeDeviceSwitchItem(property->device->name, property->name, item->name, value, std::move(completion));
}

void OSTRAX::changeDeviceSwitchItem(const QString &deviceName, const QString &propertyName, const QString &itemName,
                                    bool value, Completion completion)
{
    struct SwitchRequest : Request
    {
        using Request::Request;
        ostrax_client *client = nullptr;
        std::unique_ptr<bool[]> values;
        void operator()()
        {
            ostrax_change_switch_property(client, device.constData(), property.constData(), count(), names.data(),
                                          values.get());
        }
    };
    auto request = std::make_shared<SwitchRequest>(deviceName, propertyName);
    request->client = client;
    request->addName(itemName);
    request->values.reset(new bool[1]{value});
    sendInBackground(std::move(request), std::move(completion));
}

void OSTRAX::changeTextItems(const PropertyPtr &property, const QMap<QString, QString> &values, Completion completion)
{
    if (!property)
        return;
    changeDeviceTextItems(property->device->name, property->name, values, std::move(completion));
}

void OSTRAX::changeDeviceTextItems(const QString &deviceName, const QString &propertyName,
                                   const QMap<QString, QString> &values, Completion completion)
{
    struct TextRequest : Request
    {
        using Request::Request;
        ostrax_client *client = nullptr;
        std::vector<QByteArray> texts; // each the value's UTF-8 and its NUL
        std::vector<const char *> values;
        void operator()()
        {
            ostrax_change_text_property(client, device.constData(), property.constData(), count(), names.data(),
                                        values.data());
        }
    };
    auto request = std::make_shared<TextRequest>(deviceName, propertyName);
    request->client = client;
    request->texts.reserve(size_t(values.size()));
    for (auto it = values.begin(); it != values.end(); ++it) {
        request->addName(it.key());
        request->texts.push_back(it.value().toUtf8());
        request->values.push_back(request->texts.back().constData());
    }
    sendInBackground(std::move(request), std::move(completion));
}

void OSTRAX::changeNumberItems(const PropertyPtr &property, const QMap<QString, double> &values, Completion completion)
{
    if (!property)
        return;
    struct NumberRequest : Request
    {
        using Request::Request;
        ostrax_client *client = nullptr;
        std::vector<double> values;
        void operator()()
        {
            ostrax_change_number_property(client, device.constData(), property.constData(), count(), names.data(),
                                          values.data());
        }
    };
    auto request = std::make_shared<NumberRequest>(property->device->name, property->name);
    request->client = client;
    for (auto it = values.begin(); it != values.end(); ++it) {
        request->addName(it.key());
        request->values.push_back(it.value());
    }
    sendInBackground(std::move(request), std::move(completion));
}

void OSTRAX::changeBLOBItems(const PropertyPtr &property, const QMap<QString, QByteArray> &values,
                             const QMap<QString, QString> &formats, Completion completion)
{
    if (!property)
        return;
    struct BlobRequest : Request
    {
        using Request::Request;
        ostrax_client *client = nullptr;
        std::vector<std::unique_ptr<char[]>> dataBuffers;
        std::vector<std::unique_ptr<FormatBuffer>> formatBuffers;
        std::vector<std::unique_ptr<UrlBuffer>> urlBuffers;
        std::vector<void *> data;
        std::vector<uint64_t> sizes;
        std::vector<const char *> formats;
        std::vector<const char *> urls;
        void operator()()
        {
            ostrax_change_blob_property(client, device.constData(), property.constData(), count(), names.data(),
                                        data.data(), sizes.data(), formats.data(), urls.data());
        }
    };
    auto request = std::make_shared<BlobRequest>(property->device->name, property->name);
    request->client = client;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const auto format = formats.find(it.key());
        if (format == formats.end()) {
            // No format, no item: the slot stays empty but still counts.
            request->names.push_back(nullptr);
            request->data.push_back(nullptr);
            request->sizes.push_back(0);
            request->formats.push_back(nullptr);
            request->urls.push_back(nullptr);
            continue;
        }
        // The URL under which the device published its current BLOB, when it did.
        QString url;
        if (const auto *item = dynamic_cast<const BLOBItem *>(property->items.value(it.key()).get())) {
            const QUrl parsed(recordtext::field(item->item->blob.url), QUrl::StrictMode);
            if (parsed.isValid() && !parsed.isEmpty())
                url = parsed.toString(QUrl::FullyEncoded);
        }
        const QByteArray &bytes = it.value();
        request->addName(it.key());
        request->dataBuffers.emplace_back(new char[size_t(bytes.size())]); // exactly the data's length
        std::memcpy(request->dataBuffers.back().get(), bytes.constData(), size_t(bytes.size()));
        request->data.push_back(request->dataBuffers.back().get());
        request->sizes.push_back(uint64_t(bytes.size()));
        request->formatBuffers.push_back(std::make_unique<FormatBuffer>(format.value()));
        request->formats.push_back(request->formatBuffers.back()->bytes.data());
        request->urlBuffers.push_back(std::make_unique<UrlBuffer>(url));
        request->urls.push_back(request->urlBuffers.back()->bytes.data());
    }
    sendInBackground(std::move(request), std::move(completion));
}
