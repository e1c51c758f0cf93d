#pragma once

#include <QString>
#include <QStringList>

namespace corvanta {

// The demuxers ffmpeg and ffprobe may use on a user's file: the movie containers the
// program reads. They choose by content, so an ".mp4" that is an HLS playlist or a
// concat script would otherwise read the other files it names.
inline const QString kMovieFormats = QStringLiteral("mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,asf,flv,mpeg");
// Those and the single-picture readers, for a still taken of any kind of file.
inline const QString kMovieAndPictureFormats
    = kMovieFormats + QStringLiteral(",png_pipe,jpeg_pipe,bmp_pipe,gif,gif_pipe,webp_pipe,tiff_pipe");

// The input of a run over one local file: the file protocol only, the given demuxers
// only, and the path as a file address (never read as an option or another protocol).
QStringList mediaToolInput(const QString &path, const QString &formats = kMovieFormats);

} // namespace corvanta
