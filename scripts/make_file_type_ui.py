#!/usr/bin/env python3
"""Writes skin/layouts/FileType.ui: the file-type page, one group per category
and one option per file type, each option carrying its extensions as the
dynamic property "userData" ("jpg|jpeg"). The table below is the source; run
this script again after changing it."""
import sys
from xml.sax.saxutils import escape

# (group name, heading object name, icon, options: (user data, caption))
GROUPS = [
    ("FileTypePhoto", "photo", [
        ("bmp", "Windows Bitmap (.bmp)"), ("gif", "GIF (.gif)"), ("jpg|jpeg", "JPEG (.jpg, .jpeg)"),
        ("png", "PNG (.png)"), ("psd", "Photoshop (.psd)"), ("tif|tiff", "TIFF (.tif, .tiff)"),
        ("pcx|scr", "PCX (.pcx, .scr)"), ("ico", "Icon (.ico)"), ("nef", "Nikon (.nef)"), ("nrw", "Nikon (.nrw)"),
        ("crw", "Canon (.crw)"), ("cr2", "Canon (.cr2)"), ("sr2", "Sony (.sr2)"), ("arw", "Sony (.arw)"),
        ("srf", "Sony (.srf)"), ("djvu", "DjVu (.djvu)"), ("pgm", "Portable Graymap (.pgm)"),
        ("cr2", "Kodak (.k25)"), ("kdc", "Kodak (.kdc)"), ("dcr", "Kodak (.dcr)"), ("raf", "Fujifilm (.raf)"),
        ("iff", "Amiga IFF (.iff)"), ("pbm", "Portable Bitmap (.pbm)"), ("mef", "Mamiya (.mef)"),
        ("jp2", "JPEG 2000 (.jp2)"), ("mos", "Leaf (.mos)"), ("x3f", "Sigma (.x3f)"), ("orf", "Olympus (.orf)"),
        ("erf", "Epson (.erf)"), ("indd", "InDesign (.indd)"), ("pef", "Pentax (.pef)"),
        ("psp", "Paint Shop Pro (.psp)"), ("cr2", "Minolta (.mrw)"), ("cr2", "DNG Photo Files (.dng)"),
        ("raw", "RAW (.raw)"), ("pct", "PICT (.pct)"), ("tga", "Targa (.tga)"), ("thm", "Thumbnail (.thm)")]),
    ("FileTypeAudio", "audio", [
        ("mp3", "MP3 (.mp3)"), ("wav", "WAVE (.wav)"), ("aiff", "AIFF (.aiff)"), ("rps", "RPS (.rps)"),
        ("mid|midi", "MIDI (.mid, .midi)"), ("m4a|m4p", "MPEG-4 Audio (.m4a, .m4p)"), ("au", "Sun Audio (.au)"),
        ("ogg", "Ogg Vorbis (.ogg)"), ("wma", "Windows Media Audio (.wma)"), ("rm", "RealMedia (.rm)"),
        ("ra", "RealAudio (.ra)"), ("acd", "ACID (.acd)"), ("amr", "AMR (.amr)"), ("at3", "ATRAC3 (.at3)"),
        ("caf", "Core Audio (.caf)"), ("dss", "Digital Speech (.dss)"), ("m4r", "Ringtone (.m4r)"),
        ("nra", "Nero Audio (.nra)"), ("snd", "Sound (.snd)")]),
    ("FileTypeVideo", "video", [
        ("rmvb", "RealMedia VBR (.rmvb)"), ("rm", "RealMedia (.rm)"), ("mpeg", "MPEG (.mpeg)"),
        ("mov", "QuickTime (.mov)"), ("avi", "AVI (.avi)"), ("wmv", "Windows Media Video (.wmv)"),
        ("asf", "ASF (.asf)"), ("mp4", "MPEG-4 (.mp4)"), ("m4v", "MPEG-4 Video (.m4v)"), ("3gp", "3GPP (.3gp)"),
        ("dv", "DV (.dv)"), ("3g2", "3GPP2 (.3g2)"), ("m4b", "MPEG-4 Book (.m4b)"), ("mkv", "Matroska (.mkv)"),
        ("mts", "AVCHD (.mts)"), ("divx", "DivX (.divx)"), ("ogm", "Ogg Media (.ogm)"), ("moi", "MOI (.moi)"),
        ("vob", "DVD Video (.vob)"), ("ajp", "AJP (.ajp)"), ("f4v", "Flash Video (.f4v)"),
        ("mvq", "MQV Files (.mqv)"), ("svi", "Samsung Video (.svi)"), ("vid", "VID (.vid)"),
        ("tod", "JVC Video (.tod)"), ("hdmov", "HD QuickTime (.hdmov)"), ("mod", "MOD Video (.mod)"),
        ("mxf", "MXF (.mxf)"), ("lrv", "GoPro Preview (.lrv)")]),
    ("FileTypeOffice", "office", [
        ("doc|docx", "Word (.doc, .docx)"), ("xls|xlsx", "Excel (.xls, .xlsx)"),
        ("ppt|pptx", "PowerPoint (.ppt, .pptx)"), ("txt", "Text (.txt)"), ("pdf", "PDF (.pdf)"),
        ("xml", "XML (.xml)"), ("html|htm", "HTML (.html, .htm)"), ("chm", "Compiled Help (.chm)"),
        ("ods", "OpenDocument Spreadsheet (.ods)"), ("ole", "OLE (.ole)"), ("odt", "OpenDocument Text (.odt)"),
        ("pst", "Outlook (.pst)"), ("dbx", "Outlook Express (.dbx)"), ("wps", "Works (.wps)"),
        ("dps", "Kingsoft Presentation (.dps)"), ("et", "Kingsoft Spreadsheet (.et)"), ("one", "OneNote (.one)"),
        ("mpp", "Project (.mpp)"), ("mdb", "Access (.mdb)"), ("pst", "Outlook Data (.pst)"),
        ("accdb", "Access 2007 (.accdb)")]),
    ("FileTypeZip", "zip", [
        ("zip", "ZIP (.zip)"), ("rar", "RAR (.rar)"), ("tar", "TAR (.tar)"), ("gzip", "GZIP (.gzip)"),
        ("7z", "7-Zip (.7z)"), ("cab", "Cabinet (.cab)"), ("arj", "ARJ (.arj)"), ("lzh", "LZH (.lzh)"),
        ("ace", "ACE (.ace)"), ("gz", "GZ (.gz)"), ("uue", "UUE (.uue)"), ("bz2", "BZIP2 (.bz2)"),
        ("jar", "Java Archive (.jar)"), ("iso", "Disc Image (.iso)")]),
    ("FileTypeOther", "other", [("other", "Other Files (.*)")]),
]
COLUMNS = 4


def prop(name, kind, value):
    return f'<property name="{name}"><{kind}>{escape(value)}</{kind}></property>'


def main(out):
    w = []
    w.append('<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0">\n<class>FileTypePage</class>')
    w.append('<widget class="QWidget" name="FileTypePage"><layout class="QVBoxLayout" name="FileTypeLayout">')
    w.append('<property name="leftMargin"><number>0</number></property><property name="topMargin"><number>0</number></property>'
             '<property name="rightMargin"><number>0</number></property><property name="bottomMargin"><number>0</number></property>')
    w.append('<item><widget class="QScrollArea" name="FileTypeScroll">' + prop("widgetResizable", "bool", "true") +
             '<widget class="QWidget" name="FileTypeGroups"><layout class="QVBoxLayout" name="FileTypeGroupsLayout">')
    for group, icon, options in GROUPS:
        w.append(f'<item><widget class="QGroupBox" name="{group}"><layout class="QGridLayout" name="{group}Grid">')
        # Row 0: the group's heading option, which selects or clears all of it.
        w.append(f'<item row="0" column="0" colspan="{COLUMNS}"><widget class="QCheckBox" name="{group}All">'
                 + prop("checked", "bool", "true") + prop("icon", "iconset", f":/skin/images/FileIcon/{icon}.svg")
                 + prop("iconSize", "size", "") .replace("<size></size>", "<size><width>20</width><height>20</height></size>")
                 + '<property name="heading"><bool>true</bool></property></widget></item>')
        for i, (data, caption) in enumerate(options):
            name = "OptOtherFileItem" if data == "other" else f"{group}Opt{i + 1:02d}"
            row, col = 1 + i // COLUMNS, i % COLUMNS
            w.append(f'<item row="{row}" column="{col}"><widget class="QCheckBox" name="{name}">'
                     + prop("text", "string", caption) + prop("checked", "bool", "true")
                     + f'<property name="userData"><string notr="true">{escape(data)}</string></property>'
                     + '</widget></item>')
        w.append('</layout></widget></item>')
    w.append('<item><spacer name="FileTypeEnd"><property name="orientation"><enum>Qt::Vertical</enum></property></spacer></item>')
    w.append('</layout></widget></widget></item></layout></widget>\n<resources/>\n<connections/>\n</ui>\n')
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(w))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "skin/layouts/FileType.ui")
