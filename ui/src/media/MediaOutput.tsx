import { useEffect, useState } from "react";
import { convertFileSrc as assetUrl } from "../shell/api";
import { mediaOutput } from "../shell/commands";
import { failureText } from "../shell/store";
import type { MediaOutputInfo } from "./types";
import { shownName } from "../lib/text";

export const PUBLISHABLE_TEXT =
  "File type and size fit the local publisher. Review the content and platform requirements before scheduling.";
export const NOT_PUBLISHABLE_TEXT = "Prepare a supported MP4, PNG or JPEG under 50 MB for the local publisher.";

export const megabytes = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

// The web view's media player reads only http(s), blob and file addresses: given a local asset
// address it fails with "source not supported". A player therefore gets the saved file as a blob
// read through the asset scheme, up to this size; a larger file keeps the asset address, and
// "Open saved file" remains the way to play it.
export const PLAYER_BLOB_LIMIT = 256 * 1024 * 1024;

function usePlayableSource(src: string, bytes: number): string | null {
  const [playable, setPlayable] = useState<string | null>(null);
  useEffect(() => {
    if (bytes > PLAYER_BLOB_LIMIT || typeof URL.createObjectURL !== "function") {
      setPlayable(src);
      return;
    }
    setPlayable(null);
    let objectUrl = "";
    let live = true;
    fetch(src)
      .then((response) => (response.ok ? response.blob() : Promise.reject(new Error(String(response.status)))))
      .then((blob) => {
        if (!live) return;
        objectUrl = URL.createObjectURL(blob);
        setPlayable(objectUrl);
      })
      .catch(() => {
        if (live) setPlayable(src);
      });
    return () => {
      live = false;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
  }, [src, bytes]);
  return playable;
}

function Player({ kind, src, bytes }: { kind: "video" | "audio"; src: string; bytes: number }) {
  const playable = usePlayableSource(src, bytes);
  if (playable === null) return <p className="media-note">Loading preview…</p>;
  if (kind === "video") return <video className="media-preview" src={playable} controls preload="metadata" />;
  return <audio className="media-preview" src={playable} controls preload="metadata" />;
}

function Preview({ info }: { info: MediaOutputInfo }) {
  const src = assetUrl(info.path);
  if (info.kind === "image") return <img className="media-preview" src={src} alt="Generated asset for review" />;
  return <Player kind={info.kind === "video" ? "video" : "audio"} src={src} bytes={info.bytes} />;
}

/** One saved output of a job: its path, a preview on demand and the desktop hand-off. */
export function MediaOutput({ id, index, path }: { id: string; index: number; path: string }) {
  const [info, setInfo] = useState<MediaOutputInfo | null>(null);
  const [error, setError] = useState("");
  const [working, setWorking] = useState(false);

  const show = async (open: boolean) => {
    setWorking(true);
    setError("");
    try {
      setInfo((await mediaOutput(id, index, open)) as unknown as MediaOutputInfo);
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setWorking(false);
    }
  };

  return (
    <div className="media-output">
      <code className="media-path">{shownName(path)}</code>
      <div className="media-actions">
        <button type="button" disabled={working} onClick={() => void show(false)}>
          Preview asset
        </button>
        <button type="button" disabled={working} onClick={() => void show(true)}>
          Open saved file
        </button>
      </div>
      {error ? (
        <p className="media-error" role="alert">
          {error}
        </p>
      ) : null}
      {info ? (
        <>
          <Preview info={info} />
          <p className="media-note">
            {megabytes(info.bytes)} MB · {info.publishable ? PUBLISHABLE_TEXT : NOT_PUBLISHABLE_TEXT}
          </p>
        </>
      ) : null}
    </div>
  );
}
