#include "common/ffmpeg.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra::ffmpeg {

namespace {

std::vector<std::string> input(std::string_view protocols, std::string_view demuxer, std::string target) {
    std::vector<std::string> argv{"-protocol_whitelist", std::string(protocols), "-format_whitelist",
                                  std::string(kSingleFileDemuxers)};
    if (!demuxer.empty()) argv.insert(argv.end(), {"-f", std::string(demuxer)});
    argv.insert(argv.end(), {"-i", std::move(target)});
    return argv;
}

}  // namespace

const std::string_view kSingleFileDemuxers =
    "3dostr,4xm,aa,aac,aax,ac3,ace,acm,act,adf,adp,ads,adx,aea,afc,aiff,aix,alaw,alias_pix,alp,amr,amrnb,"
    "amrwb,anm,apc,ape,apm,apng,aptx,aptx_hd,aqtitle,argo_asf,argo_brp,argo_cvg,asf,asf_o,ass,ast,au,av1,"
    "avi,avr,avs,avs2,avs3,bethsoftvid,bfi,bfstm,bin,bink,binka,bit,bitpacked,bmp_pipe,bmv,boa,"
    "brender_pix,brstm,c93,caf,cavsvideo,cdg,cdxl,cine,codec2,codec2raw,cri_pipe,data,daud,dcstr,"
    "dds_pipe,derf,dfa,dfpwm,dhav,dirac,dnxhd,dpx_pipe,dsf,dsicin,dss,dts,dtshd,dv,dvbsub,dvbtxt,dxa,ea,"
    "ea_cdata,eac3,epaf,exr_pipe,f32be,f32le,f64be,f64le,ffmetadata,film_cpk,filmstrip,fits,flac,flic,"
    "flv,frm,fsb,fwse,g722,g723_1,g726,g726le,g729,gdv,gem_pipe,genh,gif,gif_pipe,gsm,gxf,h261,h263,h264,"
    "hca,hcom,hevc,hnm,ico,idcin,idf,iff,ifv,ilbc,image2pipe,ingenient,ipmovie,ipu,ircam,iss,iv8,ivf,ivr,"
    "j2k_pipe,jacosub,jpeg_pipe,jpegls_pipe,jpegxl_pipe,jv,kux,kvag,libgme,libopenmpt,live_flv,lmlm4,"
    "loas,lrc,luodat,lvf,lxf,m4v,matroska,webm,mca,mcc,mgsts,microdvd,mjpeg,mjpeg_2000,mlp,mm,mmf,mods,"
    "moflex,mov,mp4,m4a,3gp,3g2,mj2,mp3,mpc,mpc8,mpeg,mpegts,mpegtsraw,mpegvideo,mpjpeg,mpl2,mpsub,msf,"
    "msnwctcp,msp,mtaf,mtv,mulaw,musx,mv,mvi,mxf,mxg,nc,nistsphere,nsp,nsv,nut,nuv,obu,ogg,oma,paf,"
    "pam_pipe,pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgmyuv_pipe,pgx_pipe,phm_pipe,photocd_pipe,pictor_pipe,"
    "pjs,pmp,png_pipe,pp_bnk,ppm_pipe,psd_pipe,psxstr,pva,pvf,qcp,qdraw_pipe,qoi_pipe,r3d,rawvideo,"
    "realtext,redspark,rl2,rm,roq,rpl,rsd,rso,s16be,s16le,s24be,s24le,s32be,s32le,s337m,s8,sami,sbc,sbg,"
    "scc,scd,sdr2,sds,sdx,ser,sga,sgi_pipe,shn,siff,simbiosis_imx,sln,smjpeg,smk,smush,sol,sox,spdif,srt,"
    "stl,subviewer,subviewer1,sunrast_pipe,sup,svag,svg_pipe,svs,swf,tak,tedcaptions,thp,tiertexseq,"
    "tiff_pipe,tmv,truehd,tta,tty,txd,ty,u16be,u16le,u24be,u24le,u32be,u32le,u8,v210,v210x,vag,vbn_pipe,"
    "vc1,vc1test,vidc,vividas,vivo,vmd,voc,vpk,vplayer,vqf,w64,wav,wc3movie,webm_dash_manifest,webp_pipe,"
    "webvtt,wsaud,wsd,wsvqa,wtv,wv,wve,xa,xbin,xbm_pipe,xmv,xpm_pipe,xvag,xwd_pipe,xwma,yop,yuv4mpegpipe";

std::string program() {
    const char* configured = std::getenv("NUVRA_FFMPEG_PATH");
    return configured ? configured : "ffmpeg";
}

std::string probe_program() {
    return "ffprobe";
}

std::vector<std::string> file_input(const std::filesystem::path& path, std::string_view demuxer) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return input("file", demuxer, "file:" + absolute.string());
}

OpenedInput::OpenedInput(const fs::OpenedFile& file, std::string_view demuxer)
    : descriptor_path_(fmt::format("/proc/{}/fd/{}", ::getpid(), file.fd.get())), file_path_(file.path.string()) {
    argv = file_input(descriptor_path_, demuxer);
}

std::string OpenedInput::named(std::string text) const {
    text::replace_all(text, descriptor_path_, file_path_);
    return text;
}

OutputFolder::OutputFolder(fs::Descriptor destination, fs::MadeItem folder, std::string name)
    : destination_(std::move(destination)),
      folder_(std::move(folder)),
      noted_(*folder_),
      name_(std::move(name)),
      descriptor_path_(fmt::format("/proc/{}/fd/{}", ::getpid(), folder_->folder.get())),
      output_(descriptor_path_ + "/" + name_) {
    folder_->all_inside = true;
}

fs::Result<OutputFolder> OutputFolder::create(int destination_folder, std::string_view name) {
    if (!fs::plain_name(name)) return std::unexpected(fs::FsError::io_errno(EINVAL));
    fs::Descriptor destination(::fcntl(destination_folder, F_DUPFD_CLOEXEC, 0));
    if (destination.get() < 0) return std::unexpected(fs::FsError::io_errno(errno));
    auto folder = fs::make_unique_folder_at(destination_folder, "." + std::string(name), ".ffmpeg");
    if (!folder) return std::unexpected(folder.error());
    return OutputFolder(std::move(destination), std::move(*folder), std::string(name));
}

OutputFolder::~OutputFolder() {
    // A moved-from object holds no folder any more.
    if (folder_ && folder_->parent.get() >= 0) std::ignore = fs::remove_made(*folder_);
}

std::string OutputFolder::named(std::string text, const std::filesystem::path& shown) const {
    text::replace_all(text, descriptor_path_, shown.string());
    return text;
}

fs::Result<std::vector<std::string>> OutputFolder::place() {
    const int folder = folder_->folder.get();
    struct Made {
        std::string name;
        fs::Descriptor handle;
    };
    std::vector<Made> made;
    {
        DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing == nullptr) return std::unexpected(fs::FsError::io_errno(errno));
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            fs::Descriptor handle(::openat(folder, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat info {};
            if (handle.get() < 0 || ::fstat(handle.get(), &info) != 0)
                return std::unexpected(fs::FsError::io_errno(errno));
            if (!S_ISREG(info.st_mode))
                return std::unexpected(fs::FsError{fs::FsError::Kind::Swapped, {ESTALE, std::system_category()}});
            made.push_back({std::string(name), std::move(handle)});
        }
    }
    std::ranges::sort(made, [&](const Made& a, const Made& b) {
        return std::pair(a.name == name_, a.name) < std::pair(b.name == name_, b.name);
    });
    std::vector<std::string> placed;
    for (const Made& item : made) {
        auto put = fs::place_file(item.handle.get(), folder, item.name, destination_.get(), item.name, false);
        if (!put) {
            // What this call put in place goes again, each name only while it still holds that file.
            for (std::size_t i = 0; i < placed.size(); ++i) {
                struct stat there {};
                struct stat own {};
                if (::fstatat(destination_.get(), placed[i].c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                    ::fstat(made[i].handle.get(), &own) == 0 && there.st_dev == own.st_dev &&
                    there.st_ino == own.st_ino)
                    ::unlinkat(destination_.get(), placed[i].c_str(), 0);
            }
            return std::unexpected(put.error());
        }
        placed.push_back(item.name);
    }
    return placed;
}

std::vector<std::string> url_input(std::string_view url) {
    return input("http,https,tcp,tls", {}, std::string(url));
}

std::string readable_errors(std::string text) {
    constexpr std::string_view kShort = "single-file formats";
    text::replace_all(text, kSingleFileDemuxers, kShort);
    return text;
}

}  // namespace nuvra::ffmpeg
