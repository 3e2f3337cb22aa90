// The logo's address is fixed rather than chosen by the build, so the file is
// copied from public/ as it is and named here, not imported.
export const LOGO_URL = "/assets/quelmaris-logo-2026-DByRuRkw.png";

export interface QuelmarisLogoProps {
  size?: number;
  className?: string;
  alt?: string;
}

export function QuelmarisLogo({ size = 36, className = "", alt = "Quelmaris" }: QuelmarisLogoProps) {
  return (
    <img
      src={LOGO_URL}
      alt={alt}
      width={size}
      height={size}
      className={className ? `quelmaris-logo ${className}` : "quelmaris-logo"}
      draggable={false}
    />
  );
}
