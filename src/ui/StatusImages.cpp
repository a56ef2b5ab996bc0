#include "ui/StatusImages.h"

#include <QApplication>
#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#include <utility>

#include "log/DebuggingMessages.h"

// The resources live in a static library: their registration must be pulled in
// by name, or the linker drops it.
static void initStatusImageResources() {
    Q_INIT_RESOURCE(StatusImages);
}

namespace sentrel {

namespace {

// The sizes panels ask for. Each is rendered from the drawing instead of scaled
// from one bitmap, so the outline stays crisp at 16 pixels and the 64-pixel
// image is not a blown-up small one.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128};

// An icon drawn from its SVG at the size it is shown at, when it is first
// shown. A tray shows one size, and an agent that sits idle in the status area
// should not hold seven images at seven sizes; the few pixmaps last asked for
// are kept, so repainting the tray icon renders nothing.
class SvgStatusIconEngine final : public QIconEngine {
public:
    explicit SvgStatusIconEngine(QString path) : path_(std::move(path)) {}

    QIconEngine *clone() const override { return new SvgStatusIconEngine(path_); }
    QString key() const override { return QStringLiteral("SvgStatusIconEngine"); }
    bool isNull() override { return false; }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int size : kSizes)
            sizes.append(QSize(size, size));
        return sizes;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override {
        // The drawings are square: the largest square that fits.
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QSize side = actualSize(rect.size(), mode, state);
        // Drawn at the device's pixels and scaled into the rectangle's.
        const QPixmap image = pixmap(side * ratio, mode, state);
        const QRect target(rect.x() + (rect.width() - side.width()) / 2,
                           rect.y() + (rect.height() - side.height()) / 2, side.width(), side.height());
        painter->drawPixmap(target, image);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        const QSize side = actualSize(size, mode, state);
        if (side.isEmpty()) return QPixmap();
        for (qsizetype i = 0; i < cache_.size(); ++i) {
            if (cache_.at(i).size == side && cache_.at(i).mode == mode) {
                if (i != 0) cache_.move(i, 0);
                return cache_.first().pixmap;
            }
        }
        QPixmap rendered = render(side, mode);
        if (rendered.isNull()) return rendered;
        cache_.prepend({side, mode, rendered});
        if (cache_.size() > kCachedPixmaps) cache_.removeLast();
        return rendered;
    }

private:
    // The tray's size and, for a window such as About, one more.
    static constexpr qsizetype kCachedPixmaps = 2;

    struct Cached {
        QSize size;
        QIcon::Mode mode;
        QPixmap pixmap;
    };

    QPixmap render(const QSize &size, QIcon::Mode mode) const {
        QSvgRenderer renderer(path_);
        if (!renderer.isValid()) {
            SENTREL_LOG("status image %s cannot be drawn", qUtf8Printable(path_));
            return QPixmap();
        }
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
        }
        // A copy: the painted image keeps its paint engine for as long as it
        // lives, and that need not live in the cache.
        QPixmap rendered = QPixmap::fromImage(image.copy());
        if (mode == QIcon::Normal || mode == QIcon::Active || qobject_cast<QApplication *>(qApp) == nullptr)
            return rendered;
        // Disabled and selected looks as the style draws them for other icons.
        QStyleOption option;
        option.palette = QApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, rendered, &option);
    }

    QString path_;
    QList<Cached> cache_;
};

QString resourcePath(const QString &name) {
    static const bool registered = (initStatusImageResources(), true);
    (void)registered;
    return QStringLiteral(":/status/") + name;
}

} // namespace

const QList<QString> &StatusImages::names() {
    static const QList<QString> list = {QStringLiteral("con1.ico"),           QStringLiteral("con2.ico"),
                                        QStringLiteral("con3.ico"),           QStringLiteral("con4.ico"),
                                        QStringLiteral("discon.ico"),         QStringLiteral("attention.ico"),
                                        QStringLiteral("disconattention.ico")};
    return list;
}

QIcon StatusImages::imageNamed(const QString &name) {
    const QString path = resourcePath(name);
    if (!QFile::exists(path)) {
        SENTREL_LOG("no status image %s", qUtf8Printable(name));
        return QIcon();
    }
    return QIcon(new SvgStatusIconEngine(path));
}

QList<QIcon> StatusImages::load() {
    QList<QIcon> icons;
    for (const QString &name : names())
        icons.append(imageNamed(name));
    return icons;
}

QIcon StatusImages::image(int slot) {
    if (slot < 0 || slot >= kCount) return QIcon();
    return imageNamed(names().at(slot));
}

} // namespace sentrel
