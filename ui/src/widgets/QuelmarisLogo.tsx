import logoUrl from "../assets/quelmaris-logo-2026.png";

export interface QuelmarisLogoProps {
  size?: number;
  className?: string;
  alt?: string;
}

export function QuelmarisLogo({ size = 36, className = "", alt = "Quelmaris" }: QuelmarisLogoProps) {
  return (
    <img
      src={logoUrl}
      alt={alt}
      width={size}
      height={size}
      className={className ? `quelmaris-logo ${className}` : "quelmaris-logo"}
      draggable={false}
    />
  );
}
