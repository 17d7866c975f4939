// Writes the window icon at the sizes desktop launchers look for in the hicolor theme:
//   quorell-iconsizes <icon.png> <output folder> <size>...
// gives <output folder>/<size>x<size>.png for each size. Run at build time only.
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fputs("usage: quorell-iconsizes <icon.png> <output folder> <size>...\n", stderr);
        return 2;
    }
    const QImage icon(QString::fromLocal8Bit(argv[1]));
    if (icon.isNull()) {
        std::fprintf(stderr, "quorell-iconsizes: %s is not a picture\n", argv[1]);
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QImage square = icon.convertToFormat(QImage::Format_ARGB32);
    for (int i = 3; i < argc; ++i) {
        bool number = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&number);
        if (!number || size < 1 || size > 1024) {
            std::fprintf(stderr, "quorell-iconsizes: %s is not a size\n", argv[i]);
            return 2;
        }
        // A picture that is not square keeps its proportions, centred on a clear square.
        QImage out(size, size, QImage::Format_ARGB32);
        out.fill(Qt::transparent);
        const QImage scaled
            = square.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        for (int y = 0; y < scaled.height(); ++y) {
            for (int x = 0; x < scaled.width(); ++x)
                out.setPixel(x + (size - scaled.width()) / 2, y + (size - scaled.height()) / 2,
                    scaled.pixel(x, y));
        }
        const QString name = folder + u'/' + QString::number(size) + u'x' + QString::number(size)
            + QStringLiteral(".png");
        if (!out.save(name, "PNG")) {
            std::fprintf(stderr, "quorell-iconsizes: cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    return 0;
}
